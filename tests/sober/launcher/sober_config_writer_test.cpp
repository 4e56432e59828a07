#include "sober/launcher/sober_config_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "sober/launcher/sober_files.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"

namespace kv::sober {
namespace {

namespace fs = std::filesystem;
using namespace kv::test;
using config::AppConfig;
using Json = nlohmann::json;

class ApplyTest : public ::testing::Test {
 protected:
  TempDir tmp;
  SoberPaths paths = SoberPaths::under(tmp.path(), tmp / "cfg");
  AppConfig cfg;

  std::vector<std::string> apply() {
    auto r = apply_sober_config(paths, cfg);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(std::vector<std::string>{});
  }
  Json written() { return Json::parse(read_text(paths.config_json)); }
};

TEST_F(ApplyTest, FirstApplyWithoutAnyFileCreatesItAndReportsTheMissingXml) {
  const auto notices = apply();
  EXPECT_EQ(notices, (std::vector<std::string>{
                         "Saved Sober config.json (mode=quality, hidpi=true, tex=3, msaa=2x, frm=0)",
                         "GlobalBasicSettings_13.xml not created yet (launch Sober once, close it, then Apply).",
                     }));
  ASSERT_TRUE(fs::exists(paths.config_json));
  EXPECT_FALSE(fs::exists(backup_path_for(paths.config_json)));
  const std::string text = read_text(paths.config_json);
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_TRUE(text.starts_with("{\n  \"allow_gamepad_permission\": false,\n")) << text;

  const Json root = written();
  EXPECT_EQ(root["graphics_optimization_mode"], "quality");
  EXPECT_EQ(root["touch_mode"], "off");
  EXPECT_EQ(root["enable_hidpi"], true);
  EXPECT_EQ(root["use_opengl"], false);
  EXPECT_EQ(root["enable_gamemode"], true);
  EXPECT_EQ(root["discord_rpc_enabled"], true);
  EXPECT_EQ(root["discord_rpc_show_join_button"], false);
  EXPECT_EQ(root["server_location_indicator_enabled"], true);
  EXPECT_EQ(root["close_on_leave"], false);
  EXPECT_EQ(root["use_console_experience"], false);
  const Json expected_flags = Json::parse(R"({
    "DFFlagTextureQualityOverrideEnabled": true, "DFIntTextureQualityOverride": 3,
    "FIntDebugForceMSAASamples": 2,
    "DFIntCSGLevelOfDetailSwitchingDistance": 500, "DFIntCSGLevelOfDetailSwitchingDistanceL12": 250,
    "DFIntCSGLevelOfDetailSwitchingDistanceL23": 375, "DFIntCSGLevelOfDetailSwitchingDistanceL34": 500,
    "FIntFRMMaxGrassDistance": 0, "FIntFRMMinGrassDistance": 0,
    "FIntGrassMovementReducedMotionFactor": true, "FFlagDebugGraphicsPreferVulkan": true})");
  EXPECT_EQ(root["fflags"], expected_flags);
}

TEST_F(ApplyTest, MergesIntoSobersFileWithSortedKeysAndBacksUpOnce) {
  write_text(paths.config_json, fixture("sober/sober_config.json"));
  write_text(paths.global_basic_settings, fixture("sober/GlobalBasicSettings_13.xml"));
  cfg.sober_fps_cap = 0;
  cfg.sober_touch_mode = config::TouchMode::fake_off;

  const auto notices = apply();
  const std::string json_bak = backup_path_for(paths.config_json).string();
  const std::string xml_bak = backup_path_for(paths.global_basic_settings).string();
  EXPECT_EQ(notices, (std::vector<std::string>{
                         "Backed up " + json_bak,
                         "Saved Sober config.json (mode=quality, hidpi=true, tex=3, msaa=2x, frm=0)",
                         "Backed up " + xml_bak,
                         "GlobalBasicSettings_13.xml FramerateCap -> 0 (Uncapped)",
                     }));
  EXPECT_EQ(read_text(json_bak), fixture("sober/sober_config.json"));
  EXPECT_EQ(read_text(xml_bak), fixture("sober/GlobalBasicSettings_13.xml"));
  EXPECT_EQ(read_framerate_cap(paths.global_basic_settings), 0u);

  const Json root = written();
  // Sober's own keys stay as they were.
  EXPECT_EQ(root["bring_back_oof"], false);
  EXPECT_EQ(root["use_libsecret"], false);
  EXPECT_EQ(root["touch_mode"], "fake-off");
  EXPECT_EQ(root["fflags"]["FFlagUserOwnFlag"], true);
  EXPECT_FALSE(root["fflags"].contains("DFIntTaskSchedulerTargetFps"));
  EXPECT_EQ(root["fflags"]["FIntDebugForceMSAASamples"], 2);
  // Keys listed byte-wise sorted at every level ("DF…" < "FF…" < "FI…").
  const std::string text = read_text(paths.config_json);
  EXPECT_LT(text.find("\"allow_gamepad_permission\""), text.find("\"bring_back_oof\""));
  EXPECT_LT(text.find("\"DFIntCSGLevelOfDetailSwitchingDistance\""), text.find("\"FFlagUserOwnFlag\""));
  EXPECT_LT(text.find("\"FFlagUserOwnFlag\""), text.find("\"FIntDebugForceMSAASamples\""));

  // Second apply: no new backups; the .bak files keep the first state.
  cfg.sober_fps_cap = 144;
  const auto again = apply();
  EXPECT_EQ(again, (std::vector<std::string>{
                       "Saved Sober config.json (mode=quality, hidpi=true, tex=3, msaa=2x, frm=0)",
                       "GlobalBasicSettings_13.xml FramerateCap -> 144",
                   }));
  EXPECT_EQ(read_text(json_bak), fixture("sober/sober_config.json"));
  EXPECT_EQ(read_text(xml_bak), fixture("sober/GlobalBasicSettings_13.xml"));
  EXPECT_EQ(read_framerate_cap(paths.global_basic_settings), 144u);
}

TEST_F(ApplyTest, FflagsOffKeepsOnlyTheUsersUnmanagedFlags) {
  write_text(paths.config_json, fixture("sober/sober_config.json"));
  cfg.sober_fflags_enabled = false;
  apply();
  const Json root = written();
  EXPECT_EQ(root["fflags"], Json::parse(R"({"FFlagUserOwnFlag": true})"));
  for (const auto name : kManagedFflags) EXPECT_FALSE(root["fflags"].contains(std::string(name))) << name;
}

TEST_F(ApplyTest, FflagsOffWithNothingLeftRemovesTheKey) {
  write_text(paths.config_json, R"({"fflags": {"FFlagDebugSkyGray": true}, "x": 1})");
  cfg.sober_fflags_enabled = false;
  apply();
  const Json root = written();
  EXPECT_FALSE(root.contains("fflags"));
  EXPECT_EQ(root["x"], 1);
}

TEST_F(ApplyTest, InvalidOrNonObjectFilesAreReplacedAfterTheirBackup) {
  for (const std::string broken : {"{not json", "[1, 2]"}) {
    TempDir t;
    SoberPaths p = SoberPaths::under(t.path(), t / "cfg");
    write_text(p.config_json, broken);
    auto r = apply_sober_config(p, cfg);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(read_text(backup_path_for(p.config_json)), broken);
    EXPECT_TRUE(Json::parse(read_text(p.config_json)).is_object());
  }
}

// After the first apply the backup is never refreshed, so a later broken
// file (a hand-edit typo) would otherwise be lost when we replace it.
TEST_F(ApplyTest, ABrokenFileIsKeptBesideBeforeItIsReplaced) {
  write_text(paths.config_json, R"({"user_key": 1})");
  apply();  // takes the one-time backup of this good state
  const fs::path kept = paths.config_json.string() + ".korvanteth.invalid";
  EXPECT_FALSE(fs::exists(kept)) << "a good file is merged, not kept aside";

  for (const std::string& broken : {std::string(R"({"user_key": 1,, "typo")"), std::string("[1, 2]"),
                                   std::string("\"text\""), std::string("{\"a\":\x01}")}) {
    write_text(paths.config_json, broken);
    auto r = apply_sober_config(paths, cfg);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(read_text(kept), broken) << "replaces an older kept file";
    EXPECT_NE(std::find(r->begin(), r->end(), "Kept invalid config.json as " + kept.string()), r->end())
        << broken;
    EXPECT_EQ(read_text(backup_path_for(paths.config_json)), R"({"user_key": 1})") << "the backup stays the first";
    const Json root = written();
    ASSERT_TRUE(root.is_object());
    EXPECT_EQ(root["graphics_optimization_mode"], "quality");
  }
}

TEST_F(ApplyTest, AnEmptyOrMissingFileIsNotKeptAside) {
  const fs::path kept = paths.config_json.string() + ".korvanteth.invalid";
  apply();
  EXPECT_FALSE(fs::exists(kept));
  write_text(paths.config_json, " \n");
  apply();
  EXPECT_FALSE(fs::exists(kept));
}

struct FlagCase {
  const char* name;
  std::function<void(AppConfig&)> set;
  Json expected_subset;                 // these entries must be present
  std::vector<std::string> absent;      // these must not
};

class ManagedFlags : public ::testing::TestWithParam<FlagCase> {};

TEST_P(ManagedFlags, Arithmetic) {
  TempDir t;
  const SoberPaths p = SoberPaths::under(t.path(), t / "cfg");
  AppConfig c;
  GetParam().set(c);
  auto r = apply_sober_config(p, c);
  ASSERT_TRUE(r.has_value()) << r.error();
  const Json flags = Json::parse(read_text(p.config_json))["fflags"];
  for (const auto& [k, v] : GetParam().expected_subset.items()) {
    ASSERT_TRUE(flags.contains(k)) << k;
    EXPECT_EQ(flags[k], v) << k;
  }
  for (const auto& k : GetParam().absent) EXPECT_FALSE(flags.contains(k)) << k;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ManagedFlags,
    ::testing::Values(
        FlagCase{"csg_80", [](AppConfig& c) { c.sober_csg_lod = 80; },
                 Json::parse(R"({"DFIntCSGLevelOfDetailSwitchingDistance": 80,
                   "DFIntCSGLevelOfDetailSwitchingDistanceL12": 50,
                   "DFIntCSGLevelOfDetailSwitchingDistanceL23": 60,
                   "DFIntCSGLevelOfDetailSwitchingDistanceL34": 80})"),
                 {}},
        FlagCase{"csg_1000", [](AppConfig& c) { c.sober_csg_lod = 1000; },
                 Json::parse(R"({"DFIntCSGLevelOfDetailSwitchingDistanceL12": 500,
                   "DFIntCSGLevelOfDetailSwitchingDistanceL23": 750})"),
                 {}},
        FlagCase{"csg_20_keeps_l12_at_most_c", [](AppConfig& c) { c.sober_csg_lod = 20; },
                 Json::parse(R"({"DFIntCSGLevelOfDetailSwitchingDistanceL12": 20,
                   "DFIntCSGLevelOfDetailSwitchingDistanceL23": 15})"),
                 {}},
        FlagCase{"grass_250", [](AppConfig& c) { c.sober_grass_max_dist = 250; },
                 Json::parse(R"({"FIntFRMMaxGrassDistance": 250, "FIntFRMMinGrassDistance": 62})"), {}},
        FlagCase{"msaa_0_emits_nothing", [](AppConfig& c) { c.sober_msaa_samples = 0; }, Json::object(),
                 {"FIntDebugForceMSAASamples"}},
        FlagCase{"frm_and_extras",
                 [](AppConfig& c) {
                   c.sober_frm_level = 21;
                   c.sober_pause_voxelizer = true;
                   c.sober_sky_gray = true;
                   c.sober_use_opengl = true;
                   c.sober_grass_reduced_motion = false;
                   c.sober_texture_override_enabled = false;
                 },
                 Json::parse(R"({"DFIntDebugFRMQualityLevelOverride": 21, "DFFlagDebugPauseVoxelizer": true,
                   "FFlagDebugSkyGray": true, "FFlagDebugGraphicsPreferOpenGL": true,
                   "FIntGrassMovementReducedMotionFactor": false})"),
                 {"FFlagDebugGraphicsPreferVulkan", "DFFlagTextureQualityOverrideEnabled",
                  "DFIntTextureQualityOverride"}},
        FlagCase{"custom_overrides_managed",
                 [](AppConfig& c) {
                   c.sober_msaa_samples = 4;
                   c.sober_custom_fflags_json = "  {\"FIntDebugForceMSAASamples\": 8, \"FFlagMine\": \"x\"}\n";
                 },
                 Json::parse(R"({"FIntDebugForceMSAASamples": 8, "FFlagMine": "x"})"), {}},
        FlagCase{"custom_array_skipped",
                 [](AppConfig& c) { c.sober_custom_fflags_json = "[{\"FIntDebugForceMSAASamples\": 8}]"; },
                 Json::parse(R"({"FIntDebugForceMSAASamples": 2, "FFlagDebugGraphicsPreferVulkan": true})"), {}},
        FlagCase{"custom_unparsable_skipped",
                 [](AppConfig& c) { c.sober_custom_fflags_json = "{\"FIntDebugForceMSAASamples\": 8"; },
                 Json::parse(R"({"FIntDebugForceMSAASamples": 2, "FFlagDebugGraphicsPreferVulkan": true})"), {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QualityPresets, ChipsInPageOrderWithLabels) {
  const std::vector<std::pair<config::QualityPreset, std::string_view>> expected = {
      {config::QualityPreset::competitive_crisp, "RTX Crisp (Zero-Lag)"},
      {config::QualityPreset::rtx_ultra, "RTX Showcase (Lvl 21)"},
      {config::QualityPreset::balanced, "Balanced"},
      {config::QualityPreset::potato_max_fps, "Max FPS"},
      {config::QualityPreset::vanilla, "Vanilla"},
  };
  ASSERT_EQ(kQualityPresetChips.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(kQualityPresetChips[i].preset, expected[i].first);
    EXPECT_EQ(kQualityPresetChips[i].label, expected[i].second);
    EXPECT_FALSE(kQualityPresetChips[i].description.empty());
  }
  EXPECT_EQ(quality_preset_chip(config::QualityPreset::vanilla).description,
            "Clears custom rendering FFlags and restores Sober defaults.");
}

TEST(QualityPresets, EachPresetSetsItsFields) {
  AppConfig c;
  c.sober_use_opengl = true;
  c.sober_mangohud = true;
  c.sober_present_mode = config::PresentMode::fifo;
  apply_quality_preset(c, config::QualityPreset::competitive_crisp);
  EXPECT_EQ(c.sober_quality_preset, config::QualityPreset::competitive_crisp);
  EXPECT_EQ(c.sober_graphics_mode, config::GraphicsMode::quality);
  EXPECT_FALSE(c.sober_use_opengl);
  EXPECT_EQ(c.sober_fps_cap, 240u);
  EXPECT_EQ(c.sober_csg_lod, 500u);
  EXPECT_EQ(c.sober_present_mode, config::PresentMode::auto_);
  EXPECT_FALSE(c.sober_mangohud);

  apply_quality_preset(c, config::QualityPreset::rtx_ultra);
  EXPECT_EQ(c.sober_fps_cap, 0u);
  EXPECT_EQ(c.sober_msaa_samples, 4);
  EXPECT_EQ(c.sober_frm_level, 21);
  EXPECT_EQ(c.sober_csg_lod, 1000u);
  EXPECT_EQ(c.sober_grass_max_dist, 250u);

  apply_quality_preset(c, config::QualityPreset::potato_max_fps);
  EXPECT_EQ(c.sober_graphics_mode, config::GraphicsMode::performance);
  EXPECT_FALSE(c.sober_enable_hidpi);
  EXPECT_EQ(c.sober_texture_quality, 1);
  EXPECT_TRUE(c.sober_pause_voxelizer);
  EXPECT_TRUE(c.sober_sky_gray);

  apply_quality_preset(c, config::QualityPreset::balanced);
  EXPECT_EQ(c.sober_graphics_mode, config::GraphicsMode::balanced);
  EXPECT_EQ(c.sober_texture_quality, 2);
  EXPECT_EQ(c.sober_grass_max_dist, 200u);
  EXPECT_FALSE(c.sober_pause_voxelizer);
  EXPECT_FALSE(c.sober_sky_gray);
}

TEST(QualityPresets, VanillaLeavesItsDashedFields) {
  AppConfig c;
  c.sober_fps_cap = 165;
  c.sober_texture_quality = 1;
  c.sober_csg_lod = 275;
  c.sober_grass_max_dist = 325;
  c.sober_grass_reduced_motion = false;
  c.sober_custom_fflags_json = "{\"A\": 1}";
  c.sober_sky_gray = true;
  apply_quality_preset(c, config::QualityPreset::vanilla);
  EXPECT_EQ(c.sober_fps_cap, 165u);
  EXPECT_EQ(c.sober_texture_quality, 1);
  EXPECT_EQ(c.sober_csg_lod, 275u);
  EXPECT_EQ(c.sober_grass_max_dist, 325u);
  EXPECT_FALSE(c.sober_grass_reduced_motion);
  EXPECT_EQ(c.sober_msaa_samples, 0);
  EXPECT_FALSE(c.sober_fflags_enabled);
  EXPECT_FALSE(c.sober_texture_override_enabled);
  EXPECT_FALSE(c.sober_sky_gray);
  EXPECT_TRUE(c.sober_custom_fflags_json.empty());
  EXPECT_EQ(c.sober_graphics_mode, config::GraphicsMode::balanced);
}

TEST(CheckCustomFflags, Table) {
  struct Case {
    std::string text;
    std::optional<FflagsCheck> expected;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"   \n", std::nullopt},
      {"{}", std::nullopt},
      {"[1]", FflagsCheck{FflagsTone::error,
                          "Custom FFlags must be a JSON object, e.g. {\"FIntDebugForceMSAASamples\": 4}"}},
      {"{\"FIntDebugForceMSAASamples\": 8, \"FFlagDebugSkyGray\": true}",
       FflagsCheck{FflagsTone::success, "Valid JSON (2 custom flag(s))"}},
      // Off the allowlist: the client drops them, so the check names them.
      {"{\"A\": 1, \"FFlagDebugSkyGray\": true, \"B\": true}",
       FflagsCheck{FflagsTone::warning, "Warning: ignored by Roblox: not on its allowlist: A, B"}},
      // Names are exact: a different case is a different flag.
      {"{\"fintdebugforcemsaasamples\": 4}",
       FflagsCheck{FflagsTone::warning, "Warning: ignored by Roblox: not on its allowlist: fintdebugforcemsaasamples"}},
      {"{\"DFIntTaskSchedulerTargetFps\": 999, \"A\": 1, \"FFlagMovePrerender\": true}",
       FflagsCheck{FflagsTone::warning,
                   "Warning: DFIntTaskSchedulerTargetFps (removed from Roblox allowlist \u2014 ignored), "
                   "FFlagMovePrerender (removed from Roblox allowlist \u2014 ignored); ignored by Roblox: not on its "
                   "allowlist: A"}},
  };
  for (const auto& c : cases) EXPECT_EQ(check_custom_fflags(c.text), c.expected) << c.text;

  // A number too large to hold is an error to show, not an exception out of
  // the live check (found by fuzzing).
  const auto huge = check_custom_fflags("{\"A\": 2888888888888e88888888888888888888888888888888888888888}");
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->tone, FflagsTone::error);
  const auto syntax = check_custom_fflags("{\"A\": ");
  ASSERT_TRUE(syntax.has_value());
  EXPECT_EQ(syntax->tone, FflagsTone::error);
  EXPECT_TRUE(syntax->message.starts_with("JSON syntax error: ")) << syntax->message;
  EXPECT_EQ(syntax->message.find("[json.exception"), std::string::npos) << syntax->message;
}

}  // namespace
}  // namespace kv::sober
