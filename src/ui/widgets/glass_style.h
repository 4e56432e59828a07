#pragma once
// The toolkit style derived from the accent colour, and the six glass themes.

#include <array>
#include <cstdint>
#include <string_view>

#include <imgui.h>

#include "config/app_config.h"

namespace kv::ui {

struct ThemePreset {
  config::GlassTheme theme;
  std::string_view label;
  std::array<std::uint8_t, 3> tint;
  float blur, opacity, dim, rim, outer_radius, panel_radius;
  std::string_view accent_hex;
};

inline constexpr std::array<ThemePreset, 6> kThemePresets{{
    {config::GlassTheme::ocean_mist, "Ocean Mist", {14, 18, 26}, 20, 0.56f, 0.22f, 1.00f, 26, 20, "#D48234"},
    {config::GlassTheme::obsidian_stealth, "Obsidian", {9, 11, 16}, 24, 0.70f, 0.38f, 0.85f, 24, 18, "#CBD5E1"},
    {config::GlassTheme::arctic_frost, "Arctic Frost", {16, 26, 38}, 32, 0.50f, 0.14f, 1.35f, 28, 22, "#5B9BD5"},
    {config::GlassTheme::crimson_forge, "Crimson Forge", {22, 13, 17}, 22, 0.62f, 0.28f, 1.10f, 26, 20, "#D64F5C"},
    {config::GlassTheme::emerald_zen, "Emerald Zen", {11, 22, 20}, 24, 0.58f, 0.22f, 1.05f, 26, 20, "#38B27A"},
    {config::GlassTheme::ultra_clear, "Ultra Clear", {14, 18, 26}, 10, 0.44f, 0.08f, 1.45f, 28, 22, "#D48234"},
}};

// Sets `glass_theme` and the preset's eight values, then normalises.
void apply_theme_preset(config::AppConfig& config, const ThemePreset& preset);

// How much of the tint covers the backdrop in a glass panel: the background
// shader's scrim (it computes the same in GLSL), also the Studio page's
// contrast readout.
[[nodiscard]] float glass_scrim(float opacity, float luma);

// The glass style on top of the toolkit's dark style, for this accent text
// (an invalid text gives #D48234).
void apply_glass_style(ImGuiStyle& style, std::string_view accent_hex);
void apply_glass_style(std::string_view accent_hex);

}  // namespace kv::ui
