#pragma once
// A Dear ImGui context without a window: fonts built in memory, mouse input
// fed through ImGuiIO, frames run and thrown away.

#include <gtest/gtest.h>

#include <functional>

#include <imgui.h>

#include "support/temp_dir.h"

namespace kv::ui::testing {

// A test whose configuration folder ($XDG_CONFIG_HOME) is a fresh temporary
// folder, so whatever the App saves lands there.
class TempConfigTest : public ::testing::Test {
 protected:
  kv::test::TempDir dir_;
  kv::test::ScopedEnv config_home_{"XDG_CONFIG_HOME", dir_.path().string()};
};

// Runs `frame` until `idle` holds (the App's background jobs have ended and
// been collected), at most 10 s; false when they were still running.
bool run_until_idle(const std::function<void()>& frame, const std::function<bool()>& idle);

class HeadlessUi {
 public:
  HeadlessUi(float width = 1397, float height = 761);
  ~HeadlessUi();
  HeadlessUi(const HeadlessUi&) = delete;
  HeadlessUi& operator=(const HeadlessUi&) = delete;

  // Runs one frame with `body` inside a full-size window.
  void frame(const std::function<void()>& body);
  // Runs one frame with `body` alone (it opens its own windows).
  void raw_frame(const std::function<void()>& body);

  void mouse_at(float x, float y) { ImGui::GetIO().MousePos = ImVec2(x, y); }
  void mouse_down(bool down) { ImGui::GetIO().MouseDown[0] = down; }
  // Keyboard navigation on, as in the window, with every toolkit key mapped
  // to its own index.
  void enable_keyboard();
  void key(ImGuiKey key, bool down) { ImGui::GetIO().KeysDown[key] = down; }
  // One press and release of `key` over two frames run by `run_frame`.
  void press(ImGuiKey key, const std::function<void()>& run_frame);

 private:
  ImGuiContext* ctx_;
  float w_, h_;
};

}  // namespace kv::ui::testing
