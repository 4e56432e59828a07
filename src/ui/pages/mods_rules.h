#pragma once
// Pure rules of the Mods page: the preview zoom, how slider positions are
// stored, the colour presets and their ring, and the page's value texts.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.h"
#include "platform/image.h"

namespace kv::ui {

// The reticle chips, in the order they are shown.
struct StyleChip {
  std::string_view label;
  config::CrosshairStyle style;
};
inline constexpr std::array<StyleChip, 5> kStyleChips{{
    {"Blade", config::CrosshairStyle::blade_diamond},
    {"Cross", config::CrosshairStyle::tactical_cross},
    {"Dot", config::CrosshairStyle::precision_dot},
    {"Ring", config::CrosshairStyle::hollow_ring},
    {"T-Sight", config::CrosshairStyle::t_sight},
}};

// The colour swatches.
struct ColourPreset {
  std::string_view name;
  std::string_view hex;
};
inline constexpr std::array<ColourPreset, 6> kColourPresets{{
    {"Forged Amber", "#D48234"},
    {"Pure White", "#FFFFFF"},
    {"Emerald Mint", "#4ADE80"},
    {"Glacial Cyan", "#38BDF8"},
    {"Crimson Edge", "#F87171"},
    {"Solar Lime", "#A3E635"},
}};

inline constexpr float kPreviewSide = 152.0f;

// Points per image pixel for an N-pixel crosshair: 116 / N kept within 1.8..4.
[[nodiscard]] float preview_zoom(std::uint32_t pixels);
// Where the image's top-left corner lands, on each axis, around `centre`.
[[nodiscard]] float preview_origin(float centre, std::uint32_t pixels);

// One drawn pixel of the preview: a square `side` points wide in the pixel's
// own colour and alpha (straight).
struct PreviewSquare {
  float left = 0, top = 0, side = 0;
  std::array<std::uint8_t, 4> rgba{};
  bool operator==(const PreviewSquare&) const = default;
};
// The squares of an RGBA 8-bit crosshair image centred on (centre_x,
// centre_y); fully transparent pixels draw nothing.
[[nodiscard]] std::vector<PreviewSquare> preview_squares(const platform::Image& image, float centre_x, float centre_y);

// Nearest integer, halves away from zero, never below 0.
[[nodiscard]] std::uint32_t round_to_count(float value);
// The canvas slider stores an even size: 2 × round(value / 2).
[[nodiscard]] std::uint32_t stored_canvas_size(float value);

// A swatch is ringed only when the stored text is its text byte for byte.
[[nodiscard]] bool swatch_marked(std::string_view color_hex, const ColourPreset& preset);

// The colour input's text applied to the crosshair: a valid colour string is
// stored, anything else changes nothing. Returns whether the value changed.
bool apply_typed_colour(config::CrosshairConfig& crosshair, std::string_view text);

// Slider value texts: "34 × 34 px", "2 px".
[[nodiscard]] std::string canvas_size_text(std::uint32_t size_px);
[[nodiscard]] std::string px_count_text(std::uint32_t px);

// A file size in the overlay list: 2048 → "2.0 KB".
[[nodiscard]] std::string size_kb_text(std::uint64_t bytes);

// "Active Overlay Files (<count>)".
[[nodiscard]] std::string overlay_header_text(std::size_t count);
inline constexpr std::string_view kEmptyOverlayText =
    "No active files in asset_overlay yet. Install a custom crosshair, font, sound, or skybox above.";

// What the closed sound drop-down shows: the target's label from the table,
// or the target itself when it is not one of them.
[[nodiscard]] std::string_view sound_target_label(std::string_view target);

}  // namespace kv::ui
