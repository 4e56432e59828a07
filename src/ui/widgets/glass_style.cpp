#include "ui/widgets/glass_style.h"

#include <algorithm>

#include "ui/base/colors.h"
#include "ui/widgets/font_handles.h"

namespace kv::ui {

namespace {
ImVec4 v4(Rgba8 c) { return ImGui::ColorConvertU32ToFloat4(to_imu32(c)); }
Rgba8 white(std::uint8_t a) { return rgb(255, 255, 255, a); }
}  // namespace

void apply_theme_preset(config::AppConfig& config, const ThemePreset& p) {
  config.glass_theme = p.theme;
  config.glass_tint_rgb = p.tint;
  config.glass_blur = p.blur;
  config.glass_opacity = p.opacity;
  config.bg_dim = p.dim;
  config.glass_rim_boost = p.rim;
  config.outer_radius = p.outer_radius;
  config.panel_radius = p.panel_radius;
  config.accent_hex = std::string(p.accent_hex);
  config::normalize(config);
}

float glass_scrim(float opacity, float luma) { return std::clamp(std::max(opacity, 0.44f + 0.42f * luma), 0.44f, 0.90f); }

void apply_glass_style(ImGuiStyle& style, std::string_view accent_hex) {
  const Rgba8 accent = from_rgb(config::parse_hex_rgb(accent_hex));
  style = ImGuiStyle();
  ImGui::StyleColorsDark(&style);

  style.ItemSpacing = ImVec2(10, 10);
  style.FramePadding = ImVec2(14, 8);
  style.WindowPadding = ImVec2(0, 0);
  style.FrameRounding = 12;
  style.GrabRounding = 12;
  style.ChildRounding = 12;
  style.WindowRounding = 14;
  style.PopupRounding = 6;
  style.ScrollbarRounding = 12;
  style.FrameBorderSize = 1;
  style.WindowBorderSize = 1;
  style.PopupBorderSize = 1;
  style.ChildBorderSize = 0;

  ImVec4* c = style.Colors;
  c[ImGuiCol_Text] = v4(kTextPrimary);
  c[ImGuiCol_TextDisabled] = v4(kTextSecondary);
  c[ImGuiCol_WindowBg] = v4(rgb(16, 20, 29, 238));
  c[ImGuiCol_PopupBg] = v4(rgb(16, 20, 29, 238));
  c[ImGuiCol_ChildBg] = v4(rgb(0, 0, 0, 0));
  c[ImGuiCol_Border] = v4(from_premultiplied(255, 255, 255, 38));
  c[ImGuiCol_BorderShadow] = v4(rgb(0, 0, 0, 0));
  c[ImGuiCol_FrameBg] = v4(white(18));
  c[ImGuiCol_FrameBgHovered] = v4(white(32));
  c[ImGuiCol_FrameBgActive] = v4(white(44));
  c[ImGuiCol_Button] = v4(white(18));
  c[ImGuiCol_ButtonHovered] = v4(white(32));
  c[ImGuiCol_ButtonActive] = v4(white(44));
  c[ImGuiCol_Header] = v4(with_alpha(accent, 95));
  c[ImGuiCol_HeaderHovered] = v4(white(32));
  c[ImGuiCol_HeaderActive] = v4(white(44));
  c[ImGuiCol_CheckMark] = v4(accent);
  c[ImGuiCol_SliderGrab] = v4(accent);
  c[ImGuiCol_SliderGrabActive] = v4(accent);
  c[ImGuiCol_TextSelectedBg] = v4(with_alpha(accent, 95));
  c[ImGuiCol_NavHighlight] = v4(accent);
  c[ImGuiCol_Separator] = v4(from_premultiplied(255, 255, 255, 26));
  c[ImGuiCol_ScrollbarBg] = v4(rgb(0, 0, 0, 0));
  c[ImGuiCol_ScrollbarGrab] = v4(white(40));
  c[ImGuiCol_ScrollbarGrabHovered] = v4(white(60));
  c[ImGuiCol_ScrollbarGrabActive] = v4(with_alpha(accent, 200));
  c[ImGuiCol_TableRowBgAlt] = v4(white(10));
  c[ImGuiCol_ModalWindowDimBg] = v4(from_premultiplied(8, 11, 16, 128));
}

void apply_glass_style(std::string_view accent_hex) {
  apply_glass_style(ImGui::GetStyle(), accent_hex);
  ImGui::GetIO().FontDefault = ui_font(14.0f);
}

}  // namespace kv::ui
