#include "ui/app/input_names.h"

#include <fmt/format.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <string_view>
#include <utility>

namespace kv::ui {

namespace {

constexpr std::pair<int, std::string_view> kKeyNames[] = {
    {GLFW_KEY_SPACE, "SPACE"},
    {GLFW_KEY_APOSTROPHE, "APOSTROPHE"},
    {GLFW_KEY_COMMA, "COMMA"},
    {GLFW_KEY_MINUS, "MINUS"},
    {GLFW_KEY_PERIOD, "PERIOD"},
    {GLFW_KEY_SLASH, "SLASH"},
    {GLFW_KEY_SEMICOLON, "SEMICOLON"},
    {GLFW_KEY_EQUAL, "EQUAL"},
    {GLFW_KEY_LEFT_BRACKET, "LEFT_BRACKET"},
    {GLFW_KEY_BACKSLASH, "BACKSLASH"},
    {GLFW_KEY_RIGHT_BRACKET, "RIGHT_BRACKET"},
    {GLFW_KEY_GRAVE_ACCENT, "GRAVE_ACCENT"},
    {GLFW_KEY_WORLD_1, "WORLD_1"},
    {GLFW_KEY_WORLD_2, "WORLD_2"},
    {GLFW_KEY_ESCAPE, "ESCAPE"},
    {GLFW_KEY_ENTER, "ENTER"},
    {GLFW_KEY_TAB, "TAB"},
    {GLFW_KEY_BACKSPACE, "BACKSPACE"},
    {GLFW_KEY_INSERT, "INSERT"},
    {GLFW_KEY_DELETE, "DELETE"},
    {GLFW_KEY_RIGHT, "RIGHT"},
    {GLFW_KEY_LEFT, "LEFT"},
    {GLFW_KEY_DOWN, "DOWN"},
    {GLFW_KEY_UP, "UP"},
    {GLFW_KEY_PAGE_UP, "PAGE_UP"},
    {GLFW_KEY_PAGE_DOWN, "PAGE_DOWN"},
    {GLFW_KEY_HOME, "HOME"},
    {GLFW_KEY_END, "END"},
    {GLFW_KEY_CAPS_LOCK, "CAPS_LOCK"},
    {GLFW_KEY_SCROLL_LOCK, "SCROLL_LOCK"},
    {GLFW_KEY_NUM_LOCK, "NUM_LOCK"},
    {GLFW_KEY_PRINT_SCREEN, "PRINT_SCREEN"},
    {GLFW_KEY_PAUSE, "PAUSE"},
    {GLFW_KEY_KP_DECIMAL, "KP_DECIMAL"},
    {GLFW_KEY_KP_DIVIDE, "KP_DIVIDE"},
    {GLFW_KEY_KP_MULTIPLY, "KP_MULTIPLY"},
    {GLFW_KEY_KP_SUBTRACT, "KP_SUBTRACT"},
    {GLFW_KEY_KP_ADD, "KP_ADD"},
    {GLFW_KEY_KP_ENTER, "KP_ENTER"},
    {GLFW_KEY_KP_EQUAL, "KP_EQUAL"},
    {GLFW_KEY_LEFT_SHIFT, "LEFT_SHIFT"},
    {GLFW_KEY_LEFT_CONTROL, "LEFT_CONTROL"},
    {GLFW_KEY_LEFT_ALT, "LEFT_ALT"},
    {GLFW_KEY_LEFT_SUPER, "LEFT_SUPER"},
    {GLFW_KEY_RIGHT_SHIFT, "RIGHT_SHIFT"},
    {GLFW_KEY_RIGHT_CONTROL, "RIGHT_CONTROL"},
    {GLFW_KEY_RIGHT_ALT, "RIGHT_ALT"},
    {GLFW_KEY_RIGHT_SUPER, "RIGHT_SUPER"},
    {GLFW_KEY_MENU, "MENU"},
};

}  // namespace

std::string key_event_name(int key) {
  if ((key >= GLFW_KEY_A && key <= GLFW_KEY_Z) || (key >= GLFW_KEY_0 && key <= GLFW_KEY_9))
    return std::string(1, static_cast<char>(key));  // GLFW uses the ASCII codes here
  if (key >= GLFW_KEY_F1 && key <= GLFW_KEY_F25) return fmt::format("F{}", key - GLFW_KEY_F1 + 1);
  if (key >= GLFW_KEY_KP_0 && key <= GLFW_KEY_KP_9) return fmt::format("KP_{}", key - GLFW_KEY_KP_0);
  for (const auto& [code, name] : kKeyNames)
    if (code == key) return std::string(name);
  // GLFW_KEY_UNKNOWN (-1) and anything newer than this table.
  return key == GLFW_KEY_UNKNOWN ? "UNKNOWN" : fmt::format("{}", key);
}

std::string button_event_name(int button) {
  switch (button) {
    case GLFW_MOUSE_BUTTON_LEFT:
      return "LEFT";
    case GLFW_MOUSE_BUTTON_RIGHT:
      return "RIGHT";
    case GLFW_MOUSE_BUTTON_MIDDLE:
      return "MIDDLE";
    default:
      break;
  }
  // GLFW numbers buttons from 0; the extra ones read as their 1-based number.
  return fmt::format("{}", button + 1);
}

}  // namespace kv::ui
