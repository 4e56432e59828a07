#pragma once

// The persisted settings record (config_v3.json). Field order is the file's
// key order.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kv::config {

enum class TriggerMode : std::uint8_t { hold = 0, toggle = 1 };
enum class Profile : std::uint8_t { auto_sync = 0, frame_sync = 1, ping_wave = 2, clash = 3, ramp = 4, raw = 5, classic = 6 };
enum class EngineBackend : std::uint8_t { auto_ = 0, kernel = 1, native_asm = 2 };
// When keys may go out as far as the keyboard focus is concerned: auto fires
// only while Sober has the focus where the desktop tells, and as before where
// it cannot; strict never fires without the desktop telling; off ignores it.
enum class FocusPolicy : std::uint8_t { auto_ = 0, strict = 1, off = 2 };
// rtx_ultra must keep its place and spelling: migration looks for it in older files, and without
// the spelling such a file would be discarded instead of migrated.
enum class QualityPreset : std::uint8_t { rtx_ultra = 0, competitive_crisp = 1, balanced = 2, potato_max_fps = 3, vanilla = 4 };
enum class PresentMode : std::uint8_t { immediate = 0, mailbox = 1, auto_ = 2, fifo = 3 };
enum class GraphicsMode : std::uint8_t { quality = 0, balanced = 1, performance = 2 };
enum class TouchMode : std::uint8_t { off = 0, fake_off = 1, on = 2 };
enum class CrosshairStyle : std::uint8_t { precision_dot = 0, tactical_cross = 1, hollow_ring = 2, blade_diamond = 3, t_sight = 4 };
enum class GlassTheme : std::uint8_t { ocean_mist = 0, obsidian_stealth = 1, arctic_frost = 2, crimson_forge = 3, emerald_zen = 4, ultra_clear = 5 };
enum class BgKind : std::uint8_t { atmospheric = 0, image = 1, video = 2 };

// Spellings in the file, indexed by the enum's value.
inline constexpr std::array<std::string_view, 2> kTriggerModeNames{"hold", "toggle"};
inline constexpr std::array<std::string_view, 7> kProfileNames{"auto_sync", "frame_sync", "ping_wave", "clash",
                                                              "ramp",      "raw",        "classic"};
inline constexpr std::array<std::string_view, 7> kProfileDisplayNames{"Auto Sync", "Frame Sync", "Ping Wave", "Clash",
                                                                     "Ramp",      "Raw",        "Classic"};
inline constexpr std::array<std::string_view, 3> kEngineBackendNames{"auto", "kernel", "native_asm"};
inline constexpr std::array<std::string_view, 3> kFocusPolicyNames{"auto", "strict", "off"};
inline constexpr std::array<std::string_view, 5> kQualityPresetNames{"rtx_ultra", "competitive_crisp", "balanced",
                                                                    "potato_max_fps", "vanilla"};
inline constexpr std::array<std::string_view, 4> kPresentModeNames{"immediate", "mailbox", "auto", "fifo"};
inline constexpr std::array<std::string_view, 3> kGraphicsModeNames{"quality", "balanced", "performance"};
inline constexpr std::array<std::string_view, 3> kTouchModeNames{"off", "fake_off", "on"};
inline constexpr std::array<std::string_view, 5> kCrosshairStyleNames{"precision_dot", "tactical_cross", "hollow_ring",
                                                                     "blade_diamond", "t_sight"};
inline constexpr std::array<std::string_view, 6> kGlassThemeNames{"ocean_mist",    "obsidian_stealth", "arctic_frost",
                                                                 "crimson_forge", "emerald_zen",      "ultra_clear"};
inline constexpr std::array<std::string_view, 3> kBgKindNames{"atmospheric", "image", "video"};

// The default sober_pinned_games list repeats this id as a literal, so change both together.
inline constexpr std::string_view kDefaultPlaceId = "13772394625";
// Repeated as a literal in the defaults of color_hex and accent_hex, and as bytes in the fallback
// of parse_hex_rgb().
inline constexpr std::string_view kDefaultAccentHex = "#D48234";

// When read from a file, an entry must have both members as strings or the whole file is rejected.
// normalize() does not look at the text of either one.
struct PinnedGame {
  std::string name;
  std::string place_id;
  bool operator==(const PinnedGame&) const = default;
};

// Keys absent from the file's crosshair object keep the defaults given here. normalize() limits
// size_px to 16-64, thickness_px to 1-6 and gap_px to 0-14, and replaces an invalid color_hex.
struct CrosshairConfig {
  CrosshairStyle style = CrosshairStyle::blade_diamond;
  std::uint32_t size_px = 32;
  std::uint32_t thickness_px = 2;
  std::uint32_t gap_px = 4;
  bool outline = true;
  bool center_dot = true;
  std::string color_hex = "#D48234";
  bool operator==(const CrosshairConfig&) const = default;
};

struct AppConfig {
  std::uint32_t config_revision = 2;
  std::string trigger = "BTN_EXTRA";
  std::string boost_trigger = "none";
  std::string spam = "f";
  std::string secondary_spam = "BTN_LEFT";
  std::string emergency_stop = "pause";
  TriggerMode mode = TriggerMode::hold;
  Profile profile = Profile::auto_sync;
  double kps = 60.0;
  std::uint32_t hold_us = 0;
  std::uint32_t arm_ms = 0;
  double jitter_pct = 0.0;
  bool dual_channel = true;
  std::uint32_t fps_target = 240;
  std::uint32_t edges_per_frame = 1;
  double ramp_start_kps = 45.0;
  std::uint32_t ramp_ms = 350;
  std::uint32_t spin_us = 200;
  std::uint32_t wave_burst_count = 3;
  std::uint32_t wave_flush_us = 0;
  bool auto_sober_sync = true;
  EngineBackend engine_backend = EngineBackend::auto_;
  FocusPolicy focus_policy = FocusPolicy::auto_;
  QualityPreset sober_quality_preset = QualityPreset::competitive_crisp;
  std::uint32_t sober_fps_cap = 240;
  PresentMode sober_present_mode = PresentMode::auto_;
  GraphicsMode sober_graphics_mode = GraphicsMode::quality;
  bool sober_enable_hidpi = true;
  bool sober_use_opengl = false;
  bool sober_force_nvidia_gpu = true;
  bool sober_gamemode = true;
  bool sober_nvidia_low_latency = true;
  bool sober_mangohud = false;
  bool sober_discord_rpc = true;
  bool sober_discord_join_btn = false;
  bool sober_server_indicator = true;
  bool sober_close_on_leave = false;
  bool sober_allow_gamepad = false;
  bool sober_console_ui = false;
  TouchMode sober_touch_mode = TouchMode::off;
  bool sober_fflags_enabled = true;
  bool sober_texture_override_enabled = true;
  std::uint8_t sober_texture_quality = 3;
  // normalize() accepts 0, 1, 2 and 4; other values become 2.
  std::uint8_t sober_msaa_samples = 2;
  // The upper limit is 21, which migration also treats as a mark of the old preset.
  std::uint8_t sober_frm_level = 0;
  std::uint32_t sober_csg_lod = 500;
  std::uint32_t sober_grass_max_dist = 0;
  bool sober_grass_reduced_motion = true;
  bool sober_pause_voxelizer = false;
  bool sober_sky_gray = false;
  // Holds JSON as an opaque string. Its content is not parsed when the file is read, so malformed
  // text here does not cause the file to be rejected.
  std::string sober_custom_fflags_json;
  std::string sober_place_id = std::string(kDefaultPlaceId);
  std::vector<PinnedGame> sober_pinned_games{{"Blade Ball", "13772394625"}, {"Blade Ball Training", "15234596844"}};
  CrosshairConfig crosshair;
  GlassTheme glass_theme = GlassTheme::ocean_mist;
  BgKind bg_kind = BgKind::atmospheric;
  std::string bg_path;
  // Entries past the first kMaxGalleryEntries are dropped by normalize().
  std::vector<std::string> bg_gallery;
  float glass_blur = 20.0f;
  float glass_opacity = 0.56f;
  float bg_dim = 0.22f;
  // Each channel may use the full byte range, so normalize() has nothing to limit here.
  std::array<std::uint8_t, 3> glass_tint_rgb{14, 18, 26};
  float glass_rim_boost = 1.0f;
  float outer_radius = 26.0f;
  float panel_radius = 20.0f;
  std::string accent_hex = "#D48234";
  float video_speed = 1.0f;
  bool video_paused = false;
  bool frameless_window = true;

  // Compares member by member, floats by exact value. Float settings still match after a save and
  // load because they are written as text that reads back to the same float.
  bool operator==(const AppConfig&) const = default;
};

// The excess is cut from the end, so the first 12 games survive.
inline constexpr std::size_t kMaxPinnedGames = 12;
inline constexpr std::size_t kMaxGalleryEntries = 24;

[[nodiscard]] std::string_view profile_display_name(Profile p) noexcept;
// Enum spelling of the file, e.g. to_string(Profile::ping_wave) == "ping_wave".
[[nodiscard]] std::string_view to_string(TriggerMode v) noexcept;
[[nodiscard]] std::string_view to_string(Profile v) noexcept;
[[nodiscard]] std::string_view to_string(EngineBackend v) noexcept;
[[nodiscard]] std::string_view to_string(FocusPolicy v) noexcept;
[[nodiscard]] std::string_view to_string(QualityPreset v) noexcept;
[[nodiscard]] std::string_view to_string(PresentMode v) noexcept;
[[nodiscard]] std::string_view to_string(GraphicsMode v) noexcept;
[[nodiscard]] std::string_view to_string(TouchMode v) noexcept;
[[nodiscard]] std::string_view to_string(CrosshairStyle v) noexcept;
[[nodiscard]] std::string_view to_string(GlassTheme v) noexcept;
[[nodiscard]] std::string_view to_string(BgKind v) noexcept;

// "#" and six hexadecimal digits, exactly 7 bytes.
[[nodiscard]] bool is_valid_hex_color(std::string_view s) noexcept;
// Bytes of a valid colour; (212, 130, 52) for anything else.
[[nodiscard]] std::array<std::uint8_t, 3> parse_hex_rgb(std::string_view s) noexcept;

// Clamps every field to its range. Idempotent.
void normalize(AppConfig& config);

// What choosing a profile sets. Fields left empty keep their values. The
// profile's description on screen is written from these same numbers.
struct ProfilePreset {
  // The key for the lookup in profile_preset(), which compares this member and does not rely on
  // the row's position.
  Profile profile;
  double kps;
  std::uint32_t hold_us;  // 0 = automatic
  std::uint32_t arm_ms;
  bool dual_channel;
  std::uint32_t spin_us;
  // From here on a preset may leave a value out. An empty optional differs from one holding 0,
  // which does overwrite the setting.
  std::optional<std::uint32_t> edges_per_frame = std::nullopt;
  std::optional<std::uint32_t> wave_burst_count = std::nullopt;
  std::optional<std::uint32_t> wave_flush_us = std::nullopt;  // 0 = breather from the ping
  std::optional<double> ramp_start_kps = std::nullopt;
  std::optional<std::uint32_t> ramp_ms = std::nullopt;
};
// The first row is also the fallback for an unknown profile, so keep auto_sync there. The numbers
// lie inside the ranges of normalize(), so applying a preset stores them unchanged; raw's 10000
// sits exactly on the upper limit for kps.
inline constexpr std::array<ProfilePreset, 7> kProfilePresets{{
    {.profile = Profile::auto_sync, .kps = 60.0, .hold_us = 0, .arm_ms = 0, .dual_channel = true, .spin_us = 200,
     .edges_per_frame = 1},
    {.profile = Profile::frame_sync, .kps = 120.0, .hold_us = 3000, .arm_ms = 0, .dual_channel = true, .spin_us = 200,
     .edges_per_frame = 1},
    {.profile = Profile::ping_wave, .kps = 75.0, .hold_us = 4000, .arm_ms = 0, .dual_channel = true, .spin_us = 200,
     .wave_burst_count = 3, .wave_flush_us = 0},
    {.profile = Profile::clash, .kps = 80.0, .hold_us = 4000, .arm_ms = 0, .dual_channel = true, .spin_us = 200},
    {.profile = Profile::ramp, .kps = 140.0, .hold_us = 3500, .arm_ms = 0, .dual_channel = true, .spin_us = 200,
     .ramp_start_kps = 45.0, .ramp_ms = 350},
    {.profile = Profile::raw, .kps = 10000.0, .hold_us = 0, .arm_ms = 0, .dual_channel = true, .spin_us = 1000},
    {.profile = Profile::classic, .kps = 60.0, .hold_us = 0, .arm_ms = 120, .dual_channel = false, .spin_us = 200},
}};
// The reference points into kProfilePresets, so it stays valid for the whole run.
[[nodiscard]] const ProfilePreset& profile_preset(Profile profile) noexcept;

// Sets the profile and its preset fields, zeroes jitter_pct, normalises.
void apply_profile_preset(AppConfig& config, Profile profile);

// <XDG_CONFIG_HOME or ~/.config>/glimmerhold, or ./glimmerhold without a home.
[[nodiscard]] std::filesystem::path config_dir();
[[nodiscard]] std::filesystem::path config_path();

// Parses a configuration file's text with the file's strictness; no value
// when the text must be discarded. The result is not yet normalised.
[[nodiscard]] std::optional<AppConfig> parse_config(std::string_view text);
// Pretty-printed JSON, keys in table order, ending without a newline.
[[nodiscard]] std::string serialize_config(const AppConfig& config);

// Never fails: unreadable or invalid files give defaults; revisions 0 and 1
// are migrated in memory. Reading never writes the file.
[[nodiscard]] AppConfig load_config();
// Takes an explicit path; the overload without arguments passes config_path().
[[nodiscard]] AppConfig load_config(const std::filesystem::path& path);

// The program's start-up read: as load_config, and a migrated record is
// written back at once. `write_back` is how that write went (success when
// the file needed none); the values load either way.
struct StartupConfig {
  AppConfig config;
  std::expected<void, std::error_code> write_back{};
};
[[nodiscard]] StartupConfig load_and_migrate();
[[nodiscard]] StartupConfig load_and_migrate(const std::filesystem::path& path);

// The error comes either from creating the parent directory or from writing the file. The caller's
// record is not changed, even where the saved copy had to be brought into range.
[[nodiscard]] std::expected<void, std::error_code> save_config(const AppConfig& config,
                                                               const std::filesystem::path& path);
[[nodiscard]] std::expected<void, std::error_code> save_default(const AppConfig& config);

}  // namespace kv::config
