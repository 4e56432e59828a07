#include "config/app_config.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/files.h"

namespace kv::config {
namespace {

template <typename E, std::size_t N>
std::string_view name_of(const std::array<std::string_view, N>& names, E value) noexcept {
  // A value past the end of the table gives an empty view instead of a read beyond it.
  const auto i = static_cast<std::size_t>(value);
  return i < N ? names[i] : std::string_view{};
}

template <typename T>
void at_most(T& v, T hi) {
  if (v > hi) v = hi;
}
template <typename T>
void clamp_to(T& v, T lo, T hi) {
  if (v < lo) v = lo;
  if (v > hi) v = hi;
}
void finite_clamp(double& v, double fallback, double lo, double hi) {
  // NaN compares false with both bounds, so clamp_to alone would let it through. Infinity takes
  // the fallback too, not the nearer bound: an infinite kps becomes 60, not 10000.
  if (!std::isfinite(v)) v = fallback;
  clamp_to(v, lo, hi);
}

bool is_digits(std::string_view s) {
  // all_of is true for an empty range, so the empty string needs its own test.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string_view profile_display_name(Profile p) noexcept { return name_of(kProfileDisplayNames, p); }
std::string_view to_string(TriggerMode v) noexcept { return name_of(kTriggerModeNames, v); }
std::string_view to_string(Profile v) noexcept { return name_of(kProfileNames, v); }
std::string_view to_string(EngineBackend v) noexcept { return name_of(kEngineBackendNames, v); }
std::string_view to_string(FocusPolicy v) noexcept { return name_of(kFocusPolicyNames, v); }
std::string_view to_string(QualityPreset v) noexcept { return name_of(kQualityPresetNames, v); }
std::string_view to_string(PresentMode v) noexcept { return name_of(kPresentModeNames, v); }
std::string_view to_string(GraphicsMode v) noexcept { return name_of(kGraphicsModeNames, v); }
std::string_view to_string(TouchMode v) noexcept { return name_of(kTouchModeNames, v); }
std::string_view to_string(CrosshairStyle v) noexcept { return name_of(kCrosshairStyleNames, v); }
std::string_view to_string(GlassTheme v) noexcept { return name_of(kGlassThemeNames, v); }
std::string_view to_string(BgKind v) noexcept { return name_of(kBgKindNames, v); }

bool is_valid_hex_color(std::string_view s) noexcept {
  // The length is tested first, so s[0] is not read from an empty view.
  if (s.size() != 7 || s[0] != '#') return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::array<std::uint8_t, 3> parse_hex_rgb(std::string_view s) noexcept {
  // The fallback is kDefaultAccentHex in bytes: D4 = 212, 82 = 130, 34 = 52. Change the two
  // together.
  if (!is_valid_hex_color(s)) return {212, 130, 52};
  auto nibble = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    return static_cast<std::uint8_t>(c - 'A' + 10);
  };
  std::array<std::uint8_t, 3> rgb{};
  for (std::size_t i = 0; i < 3; ++i) {
    // Byte i comes from characters 1 + 2i and 2 + 2i, after the '#'. For "#D48234" and i = 0 that
    // is 'D' and '4': 13 * 16 + 4 = 212.
    rgb[i] = static_cast<std::uint8_t>(nibble(s[1 + 2 * i]) * 16 + nibble(s[2 + 2 * i]));
  }
  return rgb;
}

void normalize(AppConfig& c) {
  if (static_cast<std::size_t>(c.focus_policy) >= kFocusPolicyNames.size()) c.focus_policy = FocusPolicy::auto_;
  finite_clamp(c.kps, 60.0, 1.0, 10000.0);
  at_most(c.hold_us, 50000u);
  at_most(c.arm_ms, 500u);
  finite_clamp(c.jitter_pct, 0.0, 0.0, 20.0);
  clamp_to(c.fps_target, 30u, 1000u);
  if (c.edges_per_frame == 0) c.edges_per_frame = 1;
  at_most(c.edges_per_frame, 16u);
  finite_clamp(c.ramp_start_kps, 45.0, 1.0, 10000.0);
  clamp_to(c.ramp_ms, 20u, 5000u);
  clamp_to(c.spin_us, 50u, 5000u);
  if (c.wave_burst_count == 0) c.wave_burst_count = 1;
  at_most(c.wave_burst_count, 12u);
  at_most(c.wave_flush_us, 25000u);
  at_most(c.sober_fps_cap, 1000u);
  at_most(c.sober_texture_quality, std::uint8_t{3});
  if (c.sober_msaa_samples > 4 || c.sober_msaa_samples == 3) c.sober_msaa_samples = 2;
  at_most(c.sober_frm_level, std::uint8_t{21});
  at_most(c.sober_csg_lod, 1000u);
  at_most(c.sober_grass_max_dist, 1000u);
  if (!is_digits(c.sober_place_id)) c.sober_place_id = std::string(kDefaultPlaceId);
  if (c.sober_pinned_games.size() > kMaxPinnedGames) c.sober_pinned_games.resize(kMaxPinnedGames);
  if (c.sober_pinned_games.empty()) c.sober_pinned_games.push_back({"Blade Ball", std::string(kDefaultPlaceId)});

  auto& x = c.crosshair;
  clamp_to(x.size_px, 16u, 64u);
  if (x.thickness_px == 0) x.thickness_px = 1;
  at_most(x.thickness_px, 6u);
  at_most(x.gap_px, 14u);
  if (!is_valid_hex_color(x.color_hex)) x.color_hex = std::string(kDefaultAccentHex);

  if (c.bg_gallery.size() > kMaxGalleryEntries) c.bg_gallery.resize(kMaxGalleryEntries);
  clamp_to(c.glass_blur, 0.0f, 36.0f);
  clamp_to(c.glass_opacity, 0.18f, 0.85f);
  clamp_to(c.bg_dim, 0.0f, 0.75f);
  clamp_to(c.glass_rim_boost, 0.0f, 1.8f);
  clamp_to(c.outer_radius, 0.0f, 34.0f);
  clamp_to(c.panel_radius, 8.0f, 28.0f);
  if (!is_valid_hex_color(c.accent_hex)) c.accent_hex = std::string(kDefaultAccentHex);
  clamp_to(c.video_speed, 0.25f, 2.0f);
}

const ProfilePreset& profile_preset(Profile profile) noexcept {
  for (const ProfilePreset& p : kProfilePresets) {
    if (p.profile == profile) return p;
  }
  // A profile with no row in the table gets the first row, auto_sync.
  return kProfilePresets[0];
}

void apply_profile_preset(AppConfig& c, Profile profile) {
  const ProfilePreset& p = profile_preset(profile);
  c.profile = profile;
  c.kps = p.kps;
  c.hold_us = p.hold_us;
  c.arm_ms = p.arm_ms;
  c.dual_channel = p.dual_channel;
  c.spin_us = p.spin_us;
  // These tests ask whether the optional holds a value, not whether it is non-zero: ping_wave's
  // wave_flush_us of 0 is copied.
  if (p.edges_per_frame) c.edges_per_frame = *p.edges_per_frame;
  if (p.wave_burst_count) c.wave_burst_count = *p.wave_burst_count;
  if (p.wave_flush_us) c.wave_flush_us = *p.wave_flush_us;
  if (p.ramp_start_kps) c.ramp_start_kps = *p.ramp_start_kps;
  if (p.ramp_ms) c.ramp_ms = *p.ramp_ms;
  c.jitter_pct = 0.0;
  normalize(c);
}

std::filesystem::path config_dir() {
  // A relative or empty XDG_CONFIG_HOME is passed over, and the home directory is tried next.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / "glimmerhold";
  }
  if (auto home = platform::home_dir()) return *home / ".config" / "glimmerhold";
  return std::filesystem::path("./glimmerhold");
}

std::filesystem::path config_path() { return config_dir() / "config_v3.json"; }

}  // namespace kv::config
