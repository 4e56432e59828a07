#include "headless.h"

#include <chrono>

#include <imgui_freetype.h>

#include "support/eventually.h"
#include "ui/app/fonts.h"
#include "ui/widgets/glass_style.h"
#include "ui/widgets/widgets.h"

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
  compat::map_keys(io);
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
  return kv::test::eventually(
      [&] {
        frame();
        return idle();
      },
      std::chrono::seconds(10), std::chrono::milliseconds(2));
}

InputEvent key(int code, const char* name, bool pressed, bool repeat) {
  return InputEvent{.kind = InputEvent::Kind::key, .code = code, .pressed = pressed, .repeat = repeat, .name = name, .time_ns = 0};
}

InputEvent button(int code, const char* name, bool pressed) {
  return InputEvent{
      .kind = InputEvent::Kind::mouse_button, .code = code, .pressed = pressed, .repeat = false, .name = name, .time_ns = 0};
}

void press_at(HeadlessUi& ui, float x, float y, const std::function<void()>& run_frame) {
  ui.mouse_at(x, y);
  run_frame();
  ui.mouse_down(true);
  run_frame();
  ui.mouse_down(false);
  run_frame();
}

void click_at(HeadlessUi& ui, float x, float y, const std::function<void()>& run_frame) {
  press_at(ui, x, y, run_frame);
  ui.mouse_at(-100, -100);
  run_frame();
}

bool click(HeadlessUi& ui, std::string_view label, const std::function<void()>& run_frame) {
  clear_item_rects();
  run_frame();
  const auto r = find_item_rect(label);
  if (!r) return false;
  click_at(ui, r->centre_x(), r->centre_y(), run_frame);
  return true;
}

PageHarness::PageHarness(config::AppConfig cfg) : config(std::move(cfg)) {}

PageContext PageHarness::context() {
  return PageContext{config, jobs, from_rgb(config::parse_hex_rgb(config.accent_hex)), saver};
}

void PageHarness::frame(Page& page, Tab tab, SoberSubpage subpage) {
  jobs.collect();
  clear_item_rects();
  ui.raw_frame([&] {
    const ImVec2 size = ImGui::GetIO().DisplaySize;
    begin_root(size.x, size.y);
    page.draw(context(), layout_panels(0, 0, size.x, size.y, tab, subpage, config.panel_radius));
    end_root();
  });
}

bool PageHarness::settle(const std::function<void()>& run_frame) {
  return run_until_idle(run_frame, [this] { return !jobs.any_busy(); });
}

}  // namespace kv::ui::testing
