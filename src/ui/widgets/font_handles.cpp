#include "ui/widgets/font_handles.h"

#include <cmath>
#include <utility>

namespace kv::ui {

namespace {

std::vector<SizedFont> g_sans;
std::vector<SizedFont> g_mono;

ImFont* nearest(const std::vector<SizedFont>& fonts, float size) {
  ImFont* best = nullptr;
  float best_d = 1e9f;
  for (const auto& f : fonts) {
    const float d = std::fabs(f.size - size);
    if (d < best_d) {
      best_d = d;
      best = f.font;
    }
  }
  return best;
}

}  // namespace

void set_ui_fonts(std::vector<SizedFont> sans, std::vector<SizedFont> mono) {
  g_sans = std::move(sans);
  g_mono = std::move(mono);
}

ImFont* ui_font(float size, bool mono) {
  ImFont* f = nearest(mono ? g_mono : g_sans, size);
  return f ? f : ImGui::GetFont();
}

}  // namespace kv::ui
