#pragma once
// Pure rules of the Studio page: presets, value texts, the contrast readout.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "ui/base/colors.h"

namespace kv::ui {

struct TintPreset {
  std::string_view label;
  std::array<std::uint8_t, 3> tint;
};
inline constexpr std::array<TintPreset, 5> kTintPresets{{
    {"Ocean Slate", {14, 18, 26}},
    {"Obsidian", {9, 11, 16}},
    {"Arctic Blue", {16, 26, 38}},
    {"Warm Carbon", {22, 16, 17}},
    {"Deep Pine", {11, 22, 20}},
}};

struct AccentPreset {
  std::string_view label;
  std::string_view hex;
};
inline constexpr std::array<AccentPreset, 6> kAccentPresets{{
    {"Forged Amber", "#D48234"},
    {"Glacial Steel", "#5B9BD5"},
    {"Emerald Slate", "#38B27A"},
    {"Crimson Edge", "#D64F5C"},
    {"Titanium Mist", "#CBD5E1"},
    {"Copper Clay", "#C97A63"},
}};

struct ContrastReadout {
  float scrim = 0;
  Rgba8 glass;
  double ratio = 0;
  std::string text;
  Rgba8 colour;
};
[[nodiscard]] ContrastReadout contrast_readout(float luma, float opacity, const std::array<std::uint8_t, 3>& tint);

// Playback speed stored in steps of 0.05.
[[nodiscard]] float round_playback_speed(float v);

// Value texts of the sliders.
[[nodiscard]] std::string px_text(float v);       // "20 px"
[[nodiscard]] std::string percent_text(float v);  // "56%"
[[nodiscard]] std::string factor_text(float v);   // "1.00x"

// The file name of a gallery path; the whole text when it has none.
[[nodiscard]] std::string gallery_display_name(std::string_view path);
[[nodiscard]] bool is_current_background(std::string_view entry, const config::AppConfig& config);

}  // namespace kv::ui
