/*
 * Turns the application's settings into the files Sober reads, fills those settings from presets
 * and judges the user's custom flags text. Applying handles config.json first: back it up once,
 * read it, set aside what cannot be merged, overwrite the managed keys and write it. The
 * frame-rate cap in the XML file follows, and that file may not exist yet. Root keys and flags
 * that are not managed here survive the merge. A failure comes back as one line of text, without
 * the notices gathered so far.
 */
#include "sober/launcher/sober_config_writer.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/contained_dir.h"
#include "platform/text.h"
#include "sober/launcher/sober_files.h"

namespace kv::sober {

using config::AppConfig;
using config::QualityPreset;
using Json = nlohmann::json;

// The descriptions repeat values that apply_quality_preset sets, such as CSG LOD 400 and grass 200
// for the balanced preset, so a change there needs one here too.
const std::array<QualityPresetChip, 5> kQualityPresetChips{{
    {QualityPreset::competitive_crisp, "RTX Crisp (Zero-Lag)",
     "Desktop Quality + HiDPI 1:1 + Ultra Textures (3) + 2x MSAA + Grass Off + FRM In-Game + 240 FPS headroom. "
     "Razor sharp with ZERO clash stutter."},
    {QualityPreset::rtx_ultra, "RTX Showcase (Lvl 21)",
     "Max eye-candy: Level 21 shadows/VFX + 4x MSAA + CSG LOD 1000 + Uncapped. Heavier GPU load during Blade Ball "
     "explosions."},
    {QualityPreset::balanced, "Balanced", "Balanced mode + High Textures (2) + 2x MSAA + CSG LOD 400 + Grass 200."},
    {QualityPreset::potato_max_fps, "Max FPS",
     "Performance mode + Low Textures (1) + 1x MSAA + CSG LOD 150 + Grass Off + Flat Lighting + Gray Sky."},
    {QualityPreset::vanilla, "Vanilla", "Clears custom rendering FFlags and restores Sober defaults."},
}};

const QualityPresetChip& quality_preset_chip(QualityPreset preset) {
  for (const auto& chip : kQualityPresetChips) {
    if (chip.preset == preset) return chip;
  }
  // A preset without a chip falls back to the first one, so callers get a valid reference in any
  // case.
  return kQualityPresetChips.front();
}

namespace {

std::string_view touch_mode_value(config::TouchMode mode) {
  switch (mode) {
    case config::TouchMode::fake_off:
      return "fake-off";
    case config::TouchMode::on:
      return "on";
    case config::TouchMode::off:
      // Leaves the switch, so that off and a value outside the enumerators share the return below.
      break;
  }
  return "off";
}

// config.json as Sober left it; anything unusable counts as an empty object.
// `unusable` is set when the file exists but is unreadable, not JSON, not an
// object or nested too deep to handle, so that the caller keeps it before
// replacing it. What was planted instead of a file (a link, a FIFO, a file
// too large to be Sober's) is refused: the error is the line to show.
std::expected<Json, std::string> read_existing_config(const platform::ContainedDir& dir,
                                                      const std::filesystem::path& rel, bool& unusable) {
  unusable = false;
  auto text = dir.read_file(rel);
  if (!text) {
    if (text.error().refused()) return std::unexpected(text.error().text);
    // A missing file is the normal first run and leaves nothing to keep. Any other failure, such
    // as a permission error, means there is a file whose content the later write would destroy.
    unusable = !text.error().missing();
    return Json::object();
  }
  // Deeper than any settings file: printing or merging it would exhaust the
  // stack, so it is kept aside like any other text we cannot use.
  if (platform::json_nesting_exceeds(*text, platform::kMaxJsonDepth)) {
    unusable = true;
    return Json::object();
  }
  // With exceptions off, a syntax error gives a discarded value. That is not an object, so it
  // takes the same branch as valid JSON of the wrong kind, such as an array.
  Json parsed = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) {
    // An empty file holds nothing worth keeping.
    unusable = !platform::trim(*text).empty();
    return Json::object();
  }
  return parsed;
}

// Keeps a config.json we are about to replace without merging (a hand-edit
// typo, a half-written file) as "<config.json>.korvanteth.invalid", replacing
// an older one: the one-time backup holds only the first state ever seen.
std::expected<std::filesystem::path, std::string> keep_invalid_config(const platform::ContainedDir& dir,
                                                                      const std::filesystem::path& config_json) {
  std::filesystem::path kept = config_json;
  kept += std::string(kInvalidSuffix);
  const std::string prefix =
      "Failed to keep " + dir.full(config_json).string() + " as " + dir.full(kept).string() + ": ";
  // Copying leaves config.json in place until the later write replaces it, whereas the rename
  // below leaves a gap with no config.json at all. That is why the rename is only the second
  // choice.
  if (auto bytes = dir.read_file(config_json)) {
    if (auto w = dir.write_file_atomic(kept, *bytes); !w) return std::unexpected(failure_text(w.error(), prefix));
    return dir.full(kept);
  } else if (bytes.error().refused()) {
    return std::unexpected(bytes.error().text);
  }
  // Unreadable to us: move it aside whole instead of copying its bytes.
  if (auto moved = dir.rename(config_json, kept); !moved) return std::unexpected(failure_text(moved.error(), prefix));
  return dir.full(kept);
}

// Overwrites these keys whatever Sober stored in them and leaves the rest of the root alone. root
// must be an object, since indexing an array or a string by name throws; read_existing_config
// returns nothing else.
void set_root_keys(Json& root, const AppConfig& c) {
  root["graphics_optimization_mode"] = std::string(config::to_string(c.sober_graphics_mode));
  root["enable_hidpi"] = c.sober_enable_hidpi;
  root["use_opengl"] = c.sober_use_opengl;
  root["enable_gamemode"] = c.sober_gamemode;
  root["discord_rpc_enabled"] = c.sober_discord_rpc;
  root["discord_rpc_show_join_button"] = c.sober_discord_join_btn;
  root["server_location_indicator_enabled"] = c.sober_server_indicator;
  root["close_on_leave"] = c.sober_close_on_leave;
  root["allow_gamepad_permission"] = c.sober_allow_gamepad;
  root["use_console_experience"] = c.sober_console_ui;
  root["touch_mode"] = std::string(touch_mode_value(c.sober_touch_mode));
}

// Writes the flags derived from the settings, then lays the custom entries over them, so the
// custom value wins where a name occurs in both. A setting that is off adds no flag at all. The
// caller has erased the managed names beforehand, so leaving one out here removes it from the
// file.
void add_managed_fflags(Json& flags, const AppConfig& c) {
  if (c.sober_texture_override_enabled) {
    flags["DFFlagTextureQualityOverrideEnabled"] = true;
    flags["DFIntTextureQualityOverride"] = std::min<unsigned>(c.sober_texture_quality, 3);
  }
  // Any other count, 0 included, leaves the flag out.
  if (c.sober_msaa_samples == 1 || c.sober_msaa_samples == 2 || c.sober_msaa_samples == 4) {
    flags["FIntDebugForceMSAASamples"] = static_cast<unsigned>(c.sober_msaa_samples);
  }
  // 0 stands for no override and adds nothing; levels above 21 are written as 21.
  if (c.sober_frm_level != 0) flags["DFIntDebugFRMQualityLevelOverride"] = std::min<unsigned>(c.sober_frm_level, 21);

  const std::uint32_t csg = std::min<std::uint32_t>(c.sober_csg_lod, 1000);
  flags["DFIntCSGLevelOfDetailSwitchingDistance"] = csg;
  // Half the base distance, raised to at least 50 but not above the base itself: 400 gives 200, 60
  // gives 50 and 30 stays 30.
  flags["DFIntCSGLevelOfDetailSwitchingDistanceL12"] = std::min(csg, std::max<std::uint32_t>(csg / 2, 50));
  // Multiplied before dividing to lose less to rounding: 150 gives 450 / 4 = 112, where dividing
  // first would give 111. The cap of 1000 above keeps the product far from overflow.
  flags["DFIntCSGLevelOfDetailSwitchingDistanceL23"] = csg * 3 / 4;
  flags["DFIntCSGLevelOfDetailSwitchingDistanceL34"] = csg;

  const std::uint32_t grass = c.sober_grass_max_dist;
  flags["FIntFRMMaxGrassDistance"] = std::min<std::uint32_t>(grass, 1000);
  // A quarter of the distance before capping, so 2000 gives a maximum of 1000 and a minimum of
  // 500, and 250 gives a minimum of 62. The minimum cannot exceed the maximum, and 0 makes both 0.
  flags["FIntFRMMinGrassDistance"] = std::min<std::uint32_t>(grass / 4, 1000);
  // Sober reads this one as a flag despite the FInt prefix.
  flags["FIntGrassMovementReducedMotionFactor"] = c.sober_grass_reduced_motion;

  if (c.sober_pause_voxelizer) flags["DFFlagDebugPauseVoxelizer"] = true;
  if (c.sober_sky_gray) flags["FFlagDebugSkyGray"] = true;
  // One of the two preferences is written each time, in step with use_opengl in the root. The
  // opposite one from an earlier apply is already gone, because both are managed names.
  if (c.sober_use_opengl) {
    flags["FFlagDebugGraphicsPreferOpenGL"] = true;
  } else {
    flags["FFlagDebugGraphicsPreferVulkan"] = true;
  }

  const std::string_view custom = platform::trim(c.sober_custom_fflags_json);
  // Too deep to print back: skipped like text that does not parse.
  if (!custom.empty() && !platform::json_nesting_exceeds(custom, platform::kMaxJsonDepth)) {
    const Json parsed = Json::parse(custom, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) {
      // Values are copied with the type they have in the text; neither names nor types are checked
      // here, which is left to check_custom_fflags.
      for (const auto& [name, value] : parsed.items()) flags[name] = value;
    }
  }
}

std::string cap_text(std::uint32_t cap) {
  return cap == 0 ? std::string("0 (Uncapped)") : std::to_string(cap);
}

}  // namespace

std::expected<std::vector<std::string>, std::string> apply_sober_config(const SoberPaths& paths, const AppConfig& c) {
  std::vector<std::string> notices;

  // Sober's folder is made when missing: a first apply creates config.json.
  auto config_at = locate_in_sober(paths, paths.config_json, true);
  if (!config_at) return std::unexpected(config_at.error().text);
  // dir and config_rel refer into config_at, which therefore has to stay alive until config.json
  // is written.
  const platform::ContainedDir& dir = config_at->dir;
  const std::filesystem::path& config_rel = config_at->rel;

  const auto config_bak = backup_path_for(config_rel);
  // Runs before the file is read or replaced, so that a new backup holds the state before our
  // changes. False means there is no file yet or a backup exists already; neither needs a notice.
  auto backed_up = backup_once(dir, config_rel, config_bak);
  if (!backed_up) return std::unexpected(backed_up.error());
  if (*backed_up) notices.push_back("Backed up " + dir.full(config_bak).string());

  bool unusable = false;
  auto existing = read_existing_config(dir, config_rel, unusable);
  if (!existing) return std::unexpected(existing.error());
  Json root = std::move(*existing);
  // Has to happen before the write, after which the old content would be gone. In this case root
  // is an empty object, so the new file holds only what is set below.
  if (unusable) {
    auto kept = keep_invalid_config(dir, config_rel);
    if (!kept) return std::unexpected(kept.error());
    notices.push_back("Kept invalid config.json as " + kept->string());
  }
  set_root_keys(root, c);

  Json flags = Json::object();
  // An fflags value that is not an object is dropped, since named entries cannot be merged into
  // it.
  if (auto it = root.find("fflags"); it != root.end() && it->is_object()) flags = *it;
  // Erased even when the flags are switched off, so that turning a setting off takes its flag out
  // of the file. Flags under other names stay.
  for (const auto name : kManagedFflags) flags.erase(std::string(name));
  if (c.sober_fflags_enabled) add_managed_fflags(flags, c);
  // With no flags left the key goes away altogether instead of staying as an empty object.
  if (flags.empty()) {
    root.erase("fflags");
  } else {
    root["fflags"] = std::move(flags);
  }

  std::string text;
  try {
    // dump throws on strings that are not valid UTF-8. Caught here, that becomes an ordinary error
    // line, and it happens before the new config.json is written.
    text = root.dump(2);
  } catch (const Json::exception& e) {
    return std::unexpected(fmt::format("JSON serialize failed: {}", e.what()));
  }
  if (auto w = write_atomic(dir, config_rel, text); !w) return std::unexpected(w.error());
  notices.push_back(fmt::format("Saved Sober config.json (mode={}, hidpi={}, tex={}, msaa={}x, frm={})",
                                config::to_string(c.sober_graphics_mode), c.sober_enable_hidpi,
                                static_cast<unsigned>(c.sober_texture_quality),
                                static_cast<unsigned>(c.sober_msaa_samples), static_cast<unsigned>(c.sober_frm_level)));

  constexpr std::string_view kNotCreated =
      "GlobalBasicSettings_13.xml not created yet (launch Sober once, close it, then Apply).";
  // Unlike config.json, this file is not created here. When it is missing, the function adds a
  // notice and still succeeds, because config.json has been saved by now.
  auto xml_at = locate_in_sober(paths, paths.global_basic_settings, false);
  if (!xml_at) {
    if (xml_at.error().refused()) return std::unexpected(xml_at.error().text);
    notices.emplace_back(kNotCreated);
    return notices;
  }
  const platform::ContainedDir& xml_dir = xml_at->dir;
  const std::filesystem::path& xml_rel = xml_at->rel;
  if (auto st = xml_dir.stat(xml_rel); !st) {
    // A linked folder on the way is refused; a file that is not there (or
    // a path that cannot hold it) is not created yet.
    if (st.error().refused()) return std::unexpected(st.error().text);
    notices.emplace_back(kNotCreated);
    return notices;
  }
  const auto xml_bak = backup_path_for(xml_rel);
  auto xml_backed_up = backup_once(xml_dir, xml_rel, xml_bak);
  if (!xml_backed_up) return std::unexpected(xml_backed_up.error());
  if (*xml_backed_up) notices.push_back("Backed up " + xml_dir.full(xml_bak).string());
  auto xml = xml_dir.read_file(xml_rel);
  if (!xml) return std::unexpected(failure_text(xml.error(), "Failed to read GlobalBasicSettings_13.xml: "));
  // The cap is edited in the text itself, without an XML parser, so the existing bytes outside the
  // cap element are kept as they were.
  if (auto w = write_atomic(xml_dir, xml_rel, set_framerate_cap(*xml, c.sober_fps_cap)); !w) {
    return std::unexpected(w.error());
  }
  notices.push_back("GlobalBasicSettings_13.xml FramerateCap -> " + cap_text(c.sober_fps_cap));
  return notices;
}

void apply_quality_preset(AppConfig& c, QualityPreset preset) {
  using config::GraphicsMode;
  c.sober_quality_preset = preset;
  // These three are reset first, so that the paused voxelizer and gray sky of the max FPS preset
  // do not carry over into the next preset chosen.
  c.sober_use_opengl = false;
  c.sober_pause_voxelizer = false;
  c.sober_sky_gray = false;
  // Fields every preset but vanilla sets, in table order.
  struct Common {
    // The calls below fill these fields by position. Several neighbours are plain integers, so
    // reordering them would assign the wrong numbers without a compile error.
    GraphicsMode mode;
    bool hidpi;
    std::uint32_t fps_cap;
    std::uint8_t texture;
    std::uint8_t msaa;
    std::uint8_t frm;
    std::uint32_t csg;
    std::uint32_t grass;
  };
  auto set_common = [&](const Common& v) {
    c.sober_graphics_mode = v.mode;
    c.sober_enable_hidpi = v.hidpi;
    c.sober_fps_cap = v.fps_cap;
    c.sober_texture_quality = v.texture;
    c.sober_msaa_samples = v.msaa;
    c.sober_frm_level = v.frm;
    c.sober_csg_lod = v.csg;
    c.sober_grass_max_dist = v.grass;
    c.sober_fflags_enabled = true;
    c.sober_texture_override_enabled = true;
    c.sober_grass_reduced_motion = true;
  };
  switch (preset) {
    case QualityPreset::rtx_ultra:
      // A frame-rate cap of 0 means uncapped, as cap_text shows it.
      set_common({GraphicsMode::quality, true, 0, 3, 4, 21, 1000, 250});
      break;
    case QualityPreset::competitive_crisp:
      // FRM level 0 makes add_managed_fflags leave the level override out, while grass 0 is still
      // written, as a distance of 0.
      set_common({GraphicsMode::quality, true, 240, 3, 2, 0, 500, 0});
      c.sober_present_mode = config::PresentMode::auto_;
      c.sober_mangohud = false;
      break;
    case QualityPreset::balanced:
      set_common({GraphicsMode::balanced, true, 240, 2, 2, 0, 400, 200});
      break;
    case QualityPreset::potato_max_fps:
      // The FRM level is 1 because 0 would mean no override instead of the lowest level.
      set_common({GraphicsMode::performance, false, 0, 1, 1, 1, 150, 0});
      c.sober_pause_voxelizer = true;
      c.sober_sky_gray = true;
      break;
    case QualityPreset::vanilla:
      c.sober_graphics_mode = GraphicsMode::balanced;
      c.sober_enable_hidpi = true;
      c.sober_msaa_samples = 0;
      c.sober_frm_level = 0;
      // With this off, apply_sober_config erases the managed flags and adds none, neither derived
      // nor custom.
      c.sober_fflags_enabled = false;
      c.sober_texture_override_enabled = false;
      c.sober_custom_fflags_json.clear();
      break;
  }
  // Comes last so that it works on the values the preset has just set.
  config::normalize(c);
}

std::optional<FflagsCheck> check_custom_fflags(std::string_view text, const FflagAllowlist& allowlist) {
  const std::string_view trimmed = platform::trim(text);
  if (trimmed.empty()) return std::nullopt;
  Json parsed;
  try {
    // Parsed with exceptions on, unlike in the writer, because the exception's text is what tells
    // the user where the error is.
    parsed = Json::parse(trimmed);
  } catch (const Json::exception& e) {  // syntax errors, and numbers too large to hold
    // Only a view into the exception's own text; fmt::format copies it before the handler ends.
    std::string_view message = e.what();
    // Drop the library's "[json.exception.parse_error.N] " tag.
    if (message.starts_with('[')) {
      if (const auto end = message.find("] "); end != std::string_view::npos) message.remove_prefix(end + 2);
    }
    return FflagsCheck{FflagsTone::error, fmt::format("JSON syntax error: {}", message)};
  }
  if (!parsed.is_object()) {
    return FflagsCheck{FflagsTone::error,
                       "Custom FFlags must be a JSON object, e.g. {\"FIntDebugForceMSAASamples\": 4}"};
  }
  std::vector<std::string> retired;
  std::vector<std::string> unlisted;
  for (const auto& [name, value] : parsed.items()) {
    // Retired names are tested first, so a name that is also off the allowlist is reported once,
    // with the more exact reason.
    if (std::find(kRetiredFflags.begin(), kRetiredFflags.end(), name) != kRetiredFflags.end()) {
      retired.push_back(name + " (removed from Roblox allowlist \u2014 ignored)");
    } else if (!allowlist.contains(name)) {
      unlisted.push_back(name);
    }
  }
  if (!retired.empty() || !unlisted.empty()) {
    std::string message = "Warning: ";
    // Joining an empty list adds nothing, so with only unlisted names the message goes straight on
    // to the allowlist part. The semicolon appears only when both parts do.
    message += fmt::format("{}", fmt::join(retired, ", "));
    if (!unlisted.empty()) {
      if (!retired.empty()) message += "; ";
      message += fmt::format("ignored by Roblox: not on its allowlist: {}", fmt::join(unlisted, ", "));
    }
    return FflagsCheck{FflagsTone::warning, std::move(message)};
  }
  // An empty object gets this far because the loop had nothing to report; like empty text, it gets
  // no message.
  if (parsed.empty()) return std::nullopt;
  // size counts distinct names, since a key repeated in the text is held once.
  return FflagsCheck{FflagsTone::success, fmt::format("Valid JSON ({} custom flag(s))", parsed.size())};
}

}  // namespace kv::sober
