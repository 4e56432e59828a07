#include "ui/pages/studio_rules.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "ui/widgets/glass_style.h"

namespace kv::ui {

ContrastReadout contrast_readout(float luma, float opacity, const std::array<std::uint8_t, 3>& tint) {
  ContrastReadout r;
  const float l = std::clamp(luma, 0.0f, 1.0f);
  r.scrim = glass_scrim(opacity, l);
  const auto grey = static_cast<int>(std::clamp(luma * 255.0f, 0.0f, 255.0f));
  auto ch = [&](std::uint8_t t) {
    // Mixes the tint with the background's grey, weighted by the scrim: tint 14, scrim 0.5 and
    // grey 102 give 7 + 51 = 58.
    return static_cast<std::uint8_t>(std::clamp<long>(std::lround(t * r.scrim + (1.0f - r.scrim) * grey), 0, 255));
  };
  r.glass = rgb(ch(tint[0]), ch(tint[1]), ch(tint[2]));
  r.ratio = contrast_light_text(relative_luminance(r.glass));
  r.text = fmt::format("WCAG AAA {:.1f}:1  \u00b7  Luma {:.0f}%  \u00b7  Scrim {:.0f}%", r.ratio, luma * 100.0f,
                       r.scrim * 100.0f);
  // 7:1 is the WCAG AAA minimum for normal-sized text.
  r.colour = r.ratio >= 7.0 ? kSuccess : kWarning;
  return r;
}

// Multiplying by 20 makes each 0.05 step a whole number: 1.23 becomes 24.6, rounds to 25 and
// returns 1.25.
float round_playback_speed(float v) { return std::round(v * 20.0f) / 20.0f; }

std::string px_text(float v) { return fmt::format("{:.0f} px", v); }
std::string percent_text(float v) { return fmt::format("{:.0f}%", v * 100.0f); }
std::string factor_text(float v) { return fmt::format("{:.2f}x", v); }

std::string gallery_display_name(std::string_view path) {
  const std::string name = std::filesystem::path(path).filename().string();
  // A path ending in a slash has no file name.
  return name.empty() ? std::string(path) : name;
}

bool is_current_background(std::string_view entry, const config::AppConfig& config) {
  // The kind must be checked too, because a stored path counts only while media is the background.
  return entry == config.bg_path && config.bg_kind != config::BgKind::atmospheric;
}

}  // namespace kv::ui
