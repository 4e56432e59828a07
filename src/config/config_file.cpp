// Reading and writing config_v3.json. Each key is described once in
// app_fields(); the reader and the writer both walk that table.

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "config/app_config.h"
#include "platform/files.h"
#include "platform/text.h"

namespace kv::config {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// ---- strict readers: false means "discard the whole file" -------------------

template <typename T>
bool read_uint(const Json& j, T& out) {
  // Integer tokens only: a negative, fractional or out-of-range value fails.
  if (!j.is_number_unsigned()) return false;
  // The value is fetched at full width first, so the limit is tested before narrowing. For an
  // 8-bit field 256 fails here instead of wrapping to 0.
  const auto v = j.get<std::uint64_t>();
  if (v > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(v);
  return true;
}

// Accepts integer tokens as well, so a hand-edited "kps": 60 reads the same as 60.0.
bool read_f64(const Json& j, double& out) {
  if (!j.is_number()) return false;
  out = j.get<double>();
  return true;
}

bool read_f32(const Json& j, float& out) {
  if (!j.is_number()) return false;
  // The token is taken as a double and rounded to the nearest float, which is the value
  // f32_for_json() later has to reproduce.
  out = static_cast<float>(j.get<double>());
  return true;
}

bool read_bool(const Json& j, bool& out) {
  if (!j.is_boolean()) return false;
  out = j.get<bool>();
  return true;
}

bool read_string(const Json& j, std::string& out) {
  if (!j.is_string()) return false;
  out = j.get<std::string>();
  return true;
}

// The position of the matching spelling is the enum's value, which is why the tables must follow
// the enum order. An unknown spelling fails and leaves out untouched.
template <typename E, std::size_t N>
bool read_enum(const Json& j, const std::array<std::string_view, N>& names, E& out) {
  if (!j.is_string()) return false;
  // get_ref throws on a type mismatch, so the is_string test above has to come first. It borrows
  // the text instead of copying it.
  const auto& s = j.get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == s) {
      out = static_cast<E>(i);
      return true;
    }
  }
  return false;
}

// ---- writers ------------------------------------------------------------------

// The shortest text that reads back as the same float, as a double holding
// exactly that decimal, so the writer prints 0.56 rather than 0.5600000023841858.
double f32_for_json(float v) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  // If formatting fails, the plain widened value is used: still the same number, only with more
  // digits in the file.
  if (ec != std::errc()) return static_cast<double>(v);
  double d = 0.0;
  std::from_chars(buf, end, d);
  return d;
}

// ---- the key table ----------------------------------------------------------

struct Field {
  // One row of the table. read returns false when the value has the wrong type or form, which
  // makes parse_config() give up on the text; it does not judge ranges, apart from what the
  // member's type can hold. write adds its key to the object. The key is only a view, so it must
  // refer to text that outlives the table, such as a string literal.
  std::string_view key;
  std::function<bool(const Json&, AppConfig&)> read;
  std::function<void(OrderedJson&, const AppConfig&)> write;
};

// T is deduced from the member, so the same helper serves 8-bit and 32-bit settings, and
// read_uint() takes its upper limit from that type. Values are widened before writing, so all
// widths are stored as the same JSON number type.
template <typename T>
Field uint_field(std::string_view key, T AppConfig::*m) {
  return {key, [m](const Json& j, AppConfig& c) { return read_uint(j, c.*m); },
          [key, m](OrderedJson& o, const AppConfig& c) { o[std::string(key)] = static_cast<std::uint64_t>(c.*m); }};
}
Field f64_field(std::string_view key, double AppConfig::*m) {
  return {key, [m](const Json& j, AppConfig& c) { return read_f64(j, c.*m); },
          [key, m](OrderedJson& o, const AppConfig& c) { o[std::string(key)] = c.*m; }};
}
Field f32_field(std::string_view key, float AppConfig::*m) {
  // Writing goes through f32_for_json(); assigning the float directly would put its widened digits
  // in the file.
  return {key, [m](const Json& j, AppConfig& c) { return read_f32(j, c.*m); },
          [key, m](OrderedJson& o, const AppConfig& c) { o[std::string(key)] = f32_for_json(c.*m); }};
}
Field bool_field(std::string_view key, bool AppConfig::*m) {
  return {key, [m](const Json& j, AppConfig& c) { return read_bool(j, c.*m); },
          [key, m](OrderedJson& o, const AppConfig& c) { o[std::string(key)] = c.*m; }};
}
Field string_field(std::string_view key, std::string AppConfig::*m) {
  return {key, [m](const Json& j, AppConfig& c) { return read_string(j, c.*m); },
          [key, m](OrderedJson& o, const AppConfig& c) { o[std::string(key)] = c.*m; }};
}
// The lambdas keep a reference to names, not a copy, so pass one of the namespace-scope tables; a
// temporary array would be gone by the time the field is used.
template <typename E, std::size_t N>
Field enum_field(std::string_view key, E AppConfig::*m, const std::array<std::string_view, N>& names) {
  return {key, [m, &names](const Json& j, AppConfig& c) { return read_enum(j, names, c.*m); },
          [key, m, &names](OrderedJson& o, const AppConfig& c) {
            // Indexes without a bounds check, unlike to_string(), so the member must hold a
            // declared enumerator. read_enum() yields nothing else.
            o[std::string(key)] = std::string(names[static_cast<std::size_t>(c.*m)]);
          }};
}

// Builds the list aside and moves it into out only when all entries have passed, so a failure
// halfway leaves out as it was. Extra members in an entry are ignored. An empty array is accepted
// here, and normalize() then adds the default game.
bool read_pinned(const Json& j, std::vector<PinnedGame>& out) {
  if (!j.is_array()) return false;
  std::vector<PinnedGame> games;
  for (const auto& e : j) {
    if (!e.is_object()) return false;
    PinnedGame g;
    const auto name = e.find("name");
    const auto place = e.find("place_id");
    if (name == e.end() || place == e.end()) return false;
    if (!read_string(*name, g.name) || !read_string(*place, g.place_id)) return false;
    games.push_back(std::move(g));
  }
  out = std::move(games);
  return true;
}

// More lenient than read_pinned() about absent keys: x starts from the defaults, so a partial
// object is fine, and unknown keys are skipped because ok stays true. A known key with a bad value
// still rejects the whole file.
bool read_crosshair(const Json& j, CrosshairConfig& out) {
  if (!j.is_object()) return false;
  CrosshairConfig x;
  for (const auto& [key, value] : j.items()) {
    bool ok = true;
    if (key == "style") ok = read_enum(value, kCrosshairStyleNames, x.style);
    else if (key == "size_px") ok = read_uint(value, x.size_px);
    else if (key == "thickness_px") ok = read_uint(value, x.thickness_px);
    else if (key == "gap_px") ok = read_uint(value, x.gap_px);
    else if (key == "outline") ok = read_bool(value, x.outline);
    else if (key == "center_dot") ok = read_bool(value, x.center_dot);
    else if (key == "color_hex") ok = read_string(value, x.color_hex);
    if (!ok) return false;
  }
  out = std::move(x);
  return true;
}

OrderedJson write_crosshair(const CrosshairConfig& x) {
  // OrderedJson keeps insertion order, so the sequence of these assignments is the order in the
  // file.
  OrderedJson o = OrderedJson::object();
  o["style"] = std::string(to_string(x.style));
  o["size_px"] = x.size_px;
  o["thickness_px"] = x.thickness_px;
  o["gap_px"] = x.gap_px;
  o["outline"] = x.outline;
  o["center_dot"] = x.center_dot;
  o["color_hex"] = x.color_hex;
  return o;
}

const std::vector<Field>& app_fields() {
  static const std::vector<Field> fields = [] {
    using C = AppConfig;
    std::vector<Field> f;
    f.push_back(uint_field("config_revision", &C::config_revision));
    f.push_back(string_field("trigger", &C::trigger));
    f.push_back(string_field("boost_trigger", &C::boost_trigger));
    f.push_back(string_field("spam", &C::spam));
    f.push_back(string_field("secondary_spam", &C::secondary_spam));
    f.push_back(string_field("emergency_stop", &C::emergency_stop));
    f.push_back(enum_field("mode", &C::mode, kTriggerModeNames));
    f.push_back(enum_field("profile", &C::profile, kProfileNames));
    f.push_back(f64_field("kps", &C::kps));
    f.push_back(uint_field("hold_us", &C::hold_us));
    f.push_back(uint_field("arm_ms", &C::arm_ms));
    f.push_back(f64_field("jitter_pct", &C::jitter_pct));
    f.push_back(bool_field("dual_channel", &C::dual_channel));
    f.push_back(uint_field("fps_target", &C::fps_target));
    f.push_back(uint_field("edges_per_frame", &C::edges_per_frame));
    f.push_back(f64_field("ramp_start_kps", &C::ramp_start_kps));
    f.push_back(uint_field("ramp_ms", &C::ramp_ms));
    f.push_back(uint_field("spin_us", &C::spin_us));
    f.push_back(uint_field("wave_burst_count", &C::wave_burst_count));
    f.push_back(uint_field("wave_flush_us", &C::wave_flush_us));
    f.push_back(bool_field("auto_sober_sync", &C::auto_sober_sync));
    f.push_back(enum_field("engine_backend", &C::engine_backend, kEngineBackendNames));
    f.push_back(enum_field("focus_policy", &C::focus_policy, kFocusPolicyNames));
    f.push_back(enum_field("sober_quality_preset", &C::sober_quality_preset, kQualityPresetNames));
    f.push_back(uint_field("sober_fps_cap", &C::sober_fps_cap));
    f.push_back(enum_field("sober_present_mode", &C::sober_present_mode, kPresentModeNames));
    f.push_back(enum_field("sober_graphics_mode", &C::sober_graphics_mode, kGraphicsModeNames));
    f.push_back(bool_field("sober_enable_hidpi", &C::sober_enable_hidpi));
    f.push_back(bool_field("sober_use_opengl", &C::sober_use_opengl));
    f.push_back(bool_field("sober_force_nvidia_gpu", &C::sober_force_nvidia_gpu));
    f.push_back(bool_field("sober_gamemode", &C::sober_gamemode));
    f.push_back(bool_field("sober_nvidia_low_latency", &C::sober_nvidia_low_latency));
    f.push_back(bool_field("sober_mangohud", &C::sober_mangohud));
    f.push_back(bool_field("sober_discord_rpc", &C::sober_discord_rpc));
    f.push_back(bool_field("sober_discord_join_btn", &C::sober_discord_join_btn));
    f.push_back(bool_field("sober_server_indicator", &C::sober_server_indicator));
    f.push_back(bool_field("sober_close_on_leave", &C::sober_close_on_leave));
    f.push_back(bool_field("sober_allow_gamepad", &C::sober_allow_gamepad));
    f.push_back(bool_field("sober_console_ui", &C::sober_console_ui));
    f.push_back(enum_field("sober_touch_mode", &C::sober_touch_mode, kTouchModeNames));
    f.push_back(bool_field("sober_fflags_enabled", &C::sober_fflags_enabled));
    f.push_back(bool_field("sober_texture_override_enabled", &C::sober_texture_override_enabled));
    f.push_back(uint_field("sober_texture_quality", &C::sober_texture_quality));
    f.push_back(uint_field("sober_msaa_samples", &C::sober_msaa_samples));
    f.push_back(uint_field("sober_frm_level", &C::sober_frm_level));
    f.push_back(uint_field("sober_csg_lod", &C::sober_csg_lod));
    f.push_back(uint_field("sober_grass_max_dist", &C::sober_grass_max_dist));
    f.push_back(bool_field("sober_grass_reduced_motion", &C::sober_grass_reduced_motion));
    f.push_back(bool_field("sober_pause_voxelizer", &C::sober_pause_voxelizer));
    f.push_back(bool_field("sober_sky_gray", &C::sober_sky_gray));
    f.push_back(string_field("sober_custom_fflags_json", &C::sober_custom_fflags_json));
    f.push_back(string_field("sober_place_id", &C::sober_place_id));
    f.push_back({"sober_pinned_games", [](const Json& j, C& c) { return read_pinned(j, c.sober_pinned_games); },
                 [](OrderedJson& o, const C& c) {
                   OrderedJson list = OrderedJson::array();
                   for (const auto& g : c.sober_pinned_games) {
                     OrderedJson e = OrderedJson::object();
                     e["name"] = g.name;
                     e["place_id"] = g.place_id;
                     list.push_back(std::move(e));
                   }
                   o["sober_pinned_games"] = std::move(list);
                 }});
    f.push_back({"crosshair", [](const Json& j, C& c) { return read_crosshair(j, c.crosshair); },
                 [](OrderedJson& o, const C& c) { o["crosshair"] = write_crosshair(c.crosshair); }});
    f.push_back(enum_field("glass_theme", &C::glass_theme, kGlassThemeNames));
    f.push_back(enum_field("bg_kind", &C::bg_kind, kBgKindNames));
    f.push_back(string_field("bg_path", &C::bg_path));
    f.push_back({"bg_gallery",
                 [](const Json& j, C& c) {
                   if (!j.is_array()) return false;
                   std::vector<std::string> list;
                   for (const auto& e : j) {
                     if (!e.is_string()) return false;
                     list.push_back(e.get<std::string>());
                   }
                   c.bg_gallery = std::move(list);
                   return true;
                 },
                 [](OrderedJson& o, const C& c) { o["bg_gallery"] = c.bg_gallery; }});
    f.push_back(f32_field("glass_blur", &C::glass_blur));
    f.push_back(f32_field("glass_opacity", &C::glass_opacity));
    f.push_back(f32_field("bg_dim", &C::bg_dim));
    f.push_back({"glass_tint_rgb",
                 [](const Json& j, C& c) {
                   if (!j.is_array() || j.size() != 3) return false;
                   std::array<std::uint8_t, 3> rgb{};
                   for (std::size_t i = 0; i < 3; ++i) {
                     if (!read_uint(j[i], rgb[i])) return false;
                   }
                   c.glass_tint_rgb = rgb;
                   return true;
                 },
                 [](OrderedJson& o, const C& c) {
                   o["glass_tint_rgb"] = {c.glass_tint_rgb[0], c.glass_tint_rgb[1], c.glass_tint_rgb[2]};
                 }});
    f.push_back(f32_field("glass_rim_boost", &C::glass_rim_boost));
    f.push_back(f32_field("outer_radius", &C::outer_radius));
    f.push_back(f32_field("panel_radius", &C::panel_radius));
    f.push_back(string_field("accent_hex", &C::accent_hex));
    f.push_back(f32_field("video_speed", &C::video_speed));
    f.push_back(bool_field("video_paused", &C::video_paused));
    f.push_back(bool_field("frameless_window", &C::frameless_window));
    return f;
  }();
  return fields;
}

// Revisions 0 and 1 predate the clamp on runaway rates and spin windows and
// the RTX preset's removal.
void migrate(AppConfig& c) {
  // Marks the record as current. Once this is saved, the next load no longer enters migrate().
  c.config_revision = 2;
  // The raw profile is exempt because its preset rate is 10000. For the others 240 itself is
  // already reset to 60, while 239 stays.
  if (c.profile != Profile::raw && c.kps >= 240.0) c.kps = 60.0;
  // Applies to all profiles, raw included: its preset value of 1000 becomes 200 as well.
  if (c.spin_us >= 500) c.spin_us = 200;
  // load_config() normalises before migrating, so a stored level above 21 has already been lowered
  // to 21 and matches here too: 30 becomes 21 and then triggers the reset.
  if (c.sober_frm_level == 21 || c.sober_quality_preset == QualityPreset::rtx_ultra) {
    // The values in this block equal the member defaults in AppConfig; if a default changes,
    // decide whether this list should follow. Settings not listed, such as the place id and the
    // pinned games, keep what the user had.
    c.sober_graphics_mode = GraphicsMode::quality;
    c.sober_enable_hidpi = true;
    c.sober_use_opengl = false;
    c.sober_fps_cap = 240;
    c.sober_present_mode = PresentMode::auto_;
    c.sober_quality_preset = QualityPreset::competitive_crisp;
    c.sober_mangohud = false;
    c.sober_texture_quality = 3;
    c.sober_msaa_samples = 2;
    c.sober_frm_level = 0;
    c.sober_csg_lod = 500;
    c.sober_grass_max_dist = 0;
    c.sober_fflags_enabled = true;
    c.sober_texture_override_enabled = true;
    c.sober_grass_reduced_motion = true;
    c.sober_pause_voxelizer = false;
    c.sober_sky_gray = false;
    normalize(c);
  }
  // Done for all migrated files, not only those reset above, so the overlay setting is off after
  // migration even if the user had turned it on.
  c.sober_mangohud = false;
  normalize(c);
}

}  // namespace

std::optional<AppConfig> parse_config(std::string_view text) {
  if (!platform::is_valid_utf8(text)) return std::nullopt;
  // With exceptions turned off, malformed text gives a discarded value instead of a throw, which
  // the next test catches.
  const Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Text such as [] or 42 is valid JSON but has no keys to look up, so it is refused as well.
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  // Starts from the defaults and overwrites only the keys that are found, so a shorter file from
  // before a setting existed still loads.
  AppConfig c;
  for (const Field& f : app_fields()) {
    const auto it = j.find(std::string(f.key));
    if (it == j.end()) continue;
    // One unreadable value drops everything read so far, because c is local and is not returned.
    // Keys that have no row are never looked at, and so disappear the next time the settings are
    // saved.
    if (!f.read(*it, c)) return std::nullopt;
  }
  return c;
}

std::string serialize_config(const AppConfig& config) {
  OrderedJson o = OrderedJson::object();
  // Writes the record as it stands, without bringing it into range; save_config() does that
  // beforehand.
  for (const Field& f : app_fields()) f.write(o, config);
  // Text fields can hold bytes that are not UTF-8 (a dropped file's name, a
  // command-line value): they are written replaced, never a reason to throw.
  return o.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// The record in the file, migrated in memory when it is of an older revision.
AppConfig read_config(const std::filesystem::path& path, bool& migrated) {
  AppConfig c;
  if (auto text = platform::read_file(path)) {
    if (auto parsed = parse_config(*text)) {
      c = std::move(*parsed);
      normalize(c);
    }
  }
  migrated = c.config_revision < 2;
  if (migrated) migrate(c);
  return c;
}

}  // namespace

AppConfig load_config(const std::filesystem::path& path) {
  bool migrated = false;
  return read_config(path, migrated);
}

AppConfig load_config() { return load_config(config_path()); }

StartupConfig load_and_migrate(const std::filesystem::path& path) {
  StartupConfig out;
  bool migrated = false;
  out.config = read_config(path, migrated);
  if (migrated) out.write_back = save_config(out.config, path);
  return out;
}

StartupConfig load_and_migrate() { return load_and_migrate(config_path()); }

std::expected<void, std::error_code> save_config(const AppConfig& config, const std::filesystem::path& path) {
  // Works on a copy because config is const. The file can therefore differ from the record in
  // memory when that holds values out of range.
  AppConfig copy = config;
  normalize(copy);
  // A bare file name has no parent, so there is no directory to create.
  if (path.has_parent_path()) {
    std::error_code ec;
    // A directory that already exists is not an error, so repeated saves pass straight through.
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec);
  }
  std::filesystem::path temp = path;
  // Replaces the final extension only: config_v3.json gives config_v3.json.tmp in the same
  // directory as the target.
  temp.replace_extension("json.tmp");
  return platform::write_file_atomic(path, temp, serialize_config(copy));
}

std::expected<void, std::error_code> save_default(const AppConfig& config) {
  // Uses the same path as load_config() without arguments, so what is saved here is what that call
  // reads back.
  return save_config(config, config_path());
}

}  // namespace kv::config
