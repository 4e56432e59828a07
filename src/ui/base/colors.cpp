#include "ui/base/colors.h"

#include <algorithm>
#include <cmath>

namespace kv::ui {

namespace {
constexpr double kDarkLuminance = 0.005521871200328012;   // #0E1116
constexpr double kLightLuminance = 0.920467585389678;     // #F4F6FA

std::uint8_t clamp_byte(long v) { return static_cast<std::uint8_t>(std::clamp<long>(v, 0, 255)); }

double linear_channel(std::uint8_t c) {
  const double s = c / 255.0;
  return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
}
}  // namespace

Rgba8 from_premultiplied(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  if (a == 0) return {0, 0, 0, 0};
  auto un = [a](std::uint8_t c) { return clamp_byte(std::lround(c * 255.0 / a)); };
  return {un(r), un(g), un(b), a};
}

Rgba8 mix(Rgba8 a, Rgba8 b, float t) {
  const float k = std::clamp(t, 0.0f, 1.0f);
  auto ch = [k](std::uint8_t x, std::uint8_t y) { return clamp_byte(std::lround(x + (y - x) * k)); };
  return {ch(a.r, b.r), ch(a.g, b.g), ch(a.b, b.b), ch(a.a, b.a)};
}

Rgba8 brighten(Rgba8 c, int dr, int dg, int db) {
  return {clamp_byte(c.r + dr), clamp_byte(c.g + dg), clamp_byte(c.b + db), c.a};
}

double relative_luminance(Rgba8 c) {
  return 0.2126 * linear_channel(c.r) + 0.7152 * linear_channel(c.g) + 0.0722 * linear_channel(c.b);
}

double contrast_light_text(double l) {
  return l <= kLightLuminance ? (kLightLuminance + 0.05) / (l + 0.05) : (l + 0.05) / (kLightLuminance + 0.05);
}

double contrast_dark_text(double l) {
  return l > kDarkLuminance ? (l + 0.05) / (kDarkLuminance + 0.05) : (kDarkLuminance + 0.05) / (l + 0.05);
}

Rgba8 accent_label_colour(Rgba8 base) {
  const double l = relative_luminance(base);
  return contrast_dark_text(l) >= contrast_light_text(l) ? kTextDark : kTextPrimary;
}

}  // namespace kv::ui
