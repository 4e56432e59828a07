#include "ui/app/input_names.h"

#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <utility>

namespace kv::ui {
namespace {

TEST(InputNames, KeysAndButtonsReadStably) {
  const std::pair<int, const char*> keys[] = {
      {GLFW_KEY_F, "F"},          {GLFW_KEY_A, "A"},
      {GLFW_KEY_0, "0"},          {GLFW_KEY_9, "9"},
      {GLFW_KEY_SPACE, "SPACE"},  {GLFW_KEY_LEFT_SHIFT, "LEFT_SHIFT"},
      {GLFW_KEY_F1, "F1"},        {GLFW_KEY_F12, "F12"},
      {GLFW_KEY_F25, "F25"},      {GLFW_KEY_KP_1, "KP_1"},
      {GLFW_KEY_KP_ENTER, "KP_ENTER"}, {GLFW_KEY_ESCAPE, "ESCAPE"},
      {GLFW_KEY_RIGHT_SUPER, "RIGHT_SUPER"}, {GLFW_KEY_MENU, "MENU"},
      {GLFW_KEY_UNKNOWN, "UNKNOWN"}, {400, "400"},
  };
  for (const auto& [code, name] : keys) EXPECT_EQ(key_event_name(code), name) << code;
  const std::pair<int, const char*> buttons[] = {
      {GLFW_MOUSE_BUTTON_LEFT, "LEFT"}, {GLFW_MOUSE_BUTTON_RIGHT, "RIGHT"}, {GLFW_MOUSE_BUTTON_MIDDLE, "MIDDLE"},
      {GLFW_MOUSE_BUTTON_4, "4"},       {GLFW_MOUSE_BUTTON_8, "8"},
  };
  for (const auto& [code, name] : buttons) EXPECT_EQ(button_event_name(code), name) << code;
}

}  // namespace
}  // namespace kv::ui
