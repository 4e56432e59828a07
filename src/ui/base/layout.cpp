#include "ui/base/layout.h"

#include <cmath>

#include <fmt/format.h>

namespace kv::ui {

float snap_32(float v) { return std::round(v * 32.0f) / 32.0f; }

std::vector<GlassPanel> layout_panels(float left, float top, float right, float bottom, Tab tab, SoberSubpage sober_subpage,
                                      float panel_radius) {
  const float l = snap_32(left) + 20.0f, t = snap_32(top) + 20.0f;
  const float r = snap_32(right) - 20.0f, b = snap_32(bottom) - 20.0f;
  const float w = r - l;
  const float col_top = t + 70.0f;
  std::vector<GlassPanel> panels;
  panels.push_back({l, t, r, t + 54.0f, 27.0f});
  auto column = [&](float x0, float x1) { panels.push_back({x0, col_top, x1, b, panel_radius}); };
  if (tab == Tab::clash) {
    column(l, l + 382.0f);
    column(l + 398.0f, l + 914.0f);
    column(l + 930.0f, r);
    return panels;
  }
  float k = 0.45f;
  switch (tab) {
    case Tab::sober: k = sober_subpage == SoberSubpage::quality ? 0.48f : 0.45f; break;
    case Tab::mods: k = 0.46f; break;
    case Tab::studio: k = 0.49f; break;
    case Tab::system: k = 0.58f; break;
    case Tab::clash: break;
  }
  const float left_w = (w - 16.0f) * k;
  column(l, l + left_w);
  column(l + left_w + 16.0f, r);
  return panels;
}

std::string header_fps_text(double fps, bool running) {
  if (fps >= 10.0) return fmt::format("{:.0f} fps", fps);
  return running ? "Sober Live" : "Sober Idle";
}

std::string header_ping_text(double ping_ms) {
  if (ping_ms > 0.5) return fmt::format("{:.0f} ms", ping_ms);
  return "-- ms";
}

std::string header_status_text(double fps, bool running, double ping_ms) {
  return header_fps_text(fps, running) + "  \u00b7  " + header_ping_text(ping_ms);
}

Rgba8 header_status_colour(bool high_latency, bool running) {
  if (high_latency) return kWarning;
  return running ? kSuccess : kTextMuted;
}

int repaint_interval_ms(const RepaintInputs& in) {
  if (!in.focused) return 1000;
  if (in.video_running || in.gif_shown || in.engine_firing || in.page_animating) return 33;
  return 85;
}

}  // namespace kv::ui
