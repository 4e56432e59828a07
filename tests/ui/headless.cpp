/*
 * Runs ImGui frames with no window or renderer behind them, so tests can drive widgets and whole
 * pages. The constructor prepares everything `NewFrame` relies on, `raw_frame` runs one complete
 * frame, and `frame` wraps that in a window filling the display. Input set on `ImGuiIO` between
 * frames takes effect in the next one.
 */
#include "headless.h"

#include <chrono>
#include <thread>

#include <imgui_freetype.h>

#include "ui/app/fonts.h"
#include "ui/app/glass_style.h"

namespace kv::ui::testing {

HeadlessUi::HeadlessUi(float width, float height) : w_(width), h_(height) {
  ctx_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(ctx_);
  ImGuiIO& io = ImGui::GetIO();
  // Keeps ImGui from reading or writing a layout file in the working directory.
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(width, height);
  // A fixed step, so ImGui's own timing does not depend on how fast the test runs.
  io.DeltaTime = 1.0f / 30.0f;
  io.Fonts->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  register_fonts(*io.Fonts, std::nullopt, std::nullopt);
  unsigned char* pixels = nullptr;
  int tw = 0, th = 0;
  // Called for its side effect of building the atlas, without which `NewFrame` asserts; the pixels
  // are not used.
  io.Fonts->GetTexDataAsRGBA32(&pixels, &tw, &th);
  apply_glass_style("#D48234");
}

void HeadlessUi::enable_keyboard() {
  ImGuiIO& io = ImGui::GetIO();
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeyMap[k] = k;
}

void HeadlessUi::press(ImGuiKey k, const std::function<void()>& run_frame) {
  key(k, true);
  run_frame();
  key(k, false);
  run_frame();
}

HeadlessUi::~HeadlessUi() { ImGui::DestroyContext(ctx_); }

void HeadlessUi::raw_frame(const std::function<void()>& body) {
  ImGui::SetCurrentContext(ctx_);
  ImGui::NewFrame();
  body();
  ImGui::Render();
}

void HeadlessUi::frame(const std::function<void()>& body) {
  raw_frame([&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(w_, h_));
    ImGui::Begin("##test", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    body();
    ImGui::End();
  });
}

bool run_until_idle(const std::function<void()>& frame, const std::function<bool()>& idle) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    frame();
    // Asked after a frame, since it is the frame that collects a finished job.
    if (idle()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace kv::ui::testing
