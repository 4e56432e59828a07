#pragma once
// Colour rules shared by the widgets and the pages. Colours are RGBA8 with
// straight alpha; Dear ImGui's OpenGL backend blends straight alpha, so the
// few colours given in premultiplied form are converted back to straight.

#include <array>
#include <cstdint>

#include <imgui.h>

namespace kv::ui {

struct Rgba8 {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba8&) const = default;
};

[[nodiscard]] constexpr Rgba8 rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
  return {r, g, b, a};
}
[[nodiscard]] constexpr Rgba8 with_alpha(Rgba8 c, std::uint8_t a) { return {c.r, c.g, c.b, a}; }
[[nodiscard]] constexpr Rgba8 from_rgb(const std::array<std::uint8_t, 3>& c, std::uint8_t a = 255) {
  return {c[0], c[1], c[2], a};
}

// (r, g, b, a) given premultiplied, as straight alpha (channels capped at 255).
[[nodiscard]] Rgba8 from_premultiplied(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a);

[[nodiscard]] inline ImU32 to_imu32(Rgba8 c) { return IM_COL32(c.r, c.g, c.b, c.a); }

// Channel-wise round(a + (b - a) * t), t clamped to 0..1.
[[nodiscard]] Rgba8 mix(Rgba8 a, Rgba8 b, float t);

// Each of red, green and blue raised by `amount`, capped at 255.
[[nodiscard]] Rgba8 brighten(Rgba8 c, int dr, int dg, int db);

// WCAG relative luminance of an sRGB colour (alpha ignored).
[[nodiscard]] double relative_luminance(Rgba8 c);
// Contrast of text #F4F6FA over a colour of luminance `l`.
[[nodiscard]] double contrast_light_text(double l);
[[nodiscard]] double contrast_dark_text(double l);
// The label colour of an accent button: #0E1116 or #F4F6FA, whichever
// contrasts more with the base; the dark one on a tie.
[[nodiscard]] Rgba8 accent_label_colour(Rgba8 base);

inline constexpr Rgba8 kTextPrimary = rgb(0xF4, 0xF6, 0xFA);
inline constexpr Rgba8 kTextSecondary = rgb(0xC7, 0xCE, 0xDB);
inline constexpr Rgba8 kTextMuted = rgb(0x9C, 0xA6, 0xB8);
inline constexpr Rgba8 kTextDark = rgb(0x0E, 0x11, 0x16);
inline constexpr Rgba8 kSuccess = rgb(0x4A, 0xDE, 0x80);
inline constexpr Rgba8 kWarning = rgb(0xFB, 0xBF, 0x24);
inline constexpr Rgba8 kError = rgb(0xF8, 0x71, 0x71);

}  // namespace kv::ui
