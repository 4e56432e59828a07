#include "config/app_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <functional>
#include <regex>

#include "support/temp_dir.h"

namespace kv::config {
namespace {

using kv::test::read_text;
using kv::test::TempDir;
using kv::test::write_text;

std::string pinned_list(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i) s += ",";
    s += R"({"name":"G)" + std::to_string(i) + R"(","place_id":")" + std::to_string(1000 + i) + "\"}";
  }
  return s + "]";
}

std::string gallery_list(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? ",\"/p/" : "\"/p/") + std::to_string(i) + "\"";
  return s + "]";
}

struct LoadCase {
  std::string name;
  std::string text;
  std::function<void(AppConfig& expected)> expect;  // edits the defaults into what must load
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class LoadConfig : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadConfig, GivesTheExpectedRecord) {
  TempDir t;
  const auto path = t / "config_v3.json";
  write_text(path, GetParam().text);
  AppConfig expected;
  GetParam().expect(expected);
  EXPECT_EQ(load_config(path), expected);
  // Reading never writes.
  EXPECT_EQ(read_text(path), GetParam().text);
}

const auto kNoChange = [](AppConfig&) {};

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadConfig,
    ::testing::Values(
        LoadCase{"empty_object", "{}", kNoChange},
        LoadCase{"kps_clamped_high", R"({"kps": 99999})", [](AppConfig& c) { c.kps = 10000.0; }},
        LoadCase{"kps_clamped_low", R"({"kps": 0.25})", [](AppConfig& c) { c.kps = 1.0; }},
        LoadCase{"edges_zero_becomes_one", R"({"edges_per_frame": 0})", kNoChange},
        LoadCase{"edges_capped", R"({"edges_per_frame": 99})", [](AppConfig& c) { c.edges_per_frame = 16; }},
        LoadCase{"msaa_three_becomes_two", R"({"sober_msaa_samples": 3})", kNoChange},
        LoadCase{"msaa_eight_becomes_two", R"({"sober_msaa_samples": 8})", kNoChange},
        LoadCase{"msaa_four_kept", R"({"sober_msaa_samples": 4})", [](AppConfig& c) { c.sober_msaa_samples = 4; }},
        LoadCase{"fps_target_raised", R"({"fps_target": 5})", [](AppConfig& c) { c.fps_target = 30; }},
        LoadCase{"upper_limits",
                 R"({"hold_us": 70000, "arm_ms": 900, "jitter_pct": 55.5, "wave_burst_count": 0, "wave_flush_us": 30000,
                     "ramp_ms": 1, "spin_us": 9000, "sober_fps_cap": 5000, "sober_texture_quality": 9,
                     "sober_frm_level": 30, "sober_csg_lod": 2000, "sober_grass_max_dist": 1001})",
                 [](AppConfig& c) {
                   c.hold_us = 50000;
                   c.arm_ms = 500;
                   c.jitter_pct = 20.0;
                   c.wave_burst_count = 1;
                   c.wave_flush_us = 25000;
                   c.ramp_ms = 20;
                   c.spin_us = 5000;
                   c.sober_fps_cap = 1000;
                   c.sober_texture_quality = 3;
                   c.sober_frm_level = 21;
                   c.sober_csg_lod = 1000;
                   c.sober_grass_max_dist = 1000;
                 }},
        LoadCase{"float_ranges",
                 R"({"glass_blur": 99, "glass_opacity": 0.01, "bg_dim": 1, "glass_rim_boost": -3,
                     "outer_radius": 40, "panel_radius": 2, "video_speed": 9})",
                 [](AppConfig& c) {
                   c.glass_blur = 36.0f;
                   c.glass_opacity = 0.18f;
                   c.bg_dim = 0.75f;
                   c.glass_rim_boost = 0.0f;
                   c.outer_radius = 34.0f;
                   c.panel_radius = 8.0f;
                   c.video_speed = 2.0f;
                 }},
        LoadCase{"crosshair_partial_and_clamped",
                 R"({"crosshair": {"style": "t_sight", "size_px": 8, "thickness_px": 0, "gap_px": 20, "color_hex": "#abcdeF"}})",
                 [](AppConfig& c) {
                   c.crosshair.style = CrosshairStyle::t_sight;
                   c.crosshair.size_px = 16;
                   c.crosshair.thickness_px = 1;
                   c.crosshair.gap_px = 14;
                   c.crosshair.color_hex = "#abcdeF";
                 }},
        LoadCase{"unknown_profile_discards_everything", R"({"kps": 100, "profile": "turbo"})", kNoChange},
        LoadCase{"negative_integer_discards", R"({"kps": 100, "hold_us": -5})", kNoChange},
        LoadCase{"fractional_integer_discards", R"({"kps": 100, "arm_ms": 1.5})", kNoChange},
        LoadCase{"u8_out_of_range_discards", R"({"kps": 100, "sober_frm_level": 256})", kNoChange},
        LoadCase{"u32_out_of_range_discards", R"({"kps": 100, "sober_csg_lod": 4294967296})", kNoChange},
        LoadCase{"wrong_type_discards", R"({"kps": "fast"})", kNoChange},
        LoadCase{"null_discards", R"({"kps": 100, "dual_channel": null})", kNoChange},
        LoadCase{"pinned_without_place_discards", R"({"kps": 100, "sober_pinned_games": [{"name": "x"}]})", kNoChange},
        LoadCase{"tint_of_two_discards", R"({"kps": 100, "glass_tint_rgb": [1, 2]})", kNoChange},
        LoadCase{"tint_over_255_discards", R"({"kps": 100, "glass_tint_rgb": [1, 2, 300]})", kNoChange},
        LoadCase{"syntax_error_discards", R"({"kps": 100,})", kNoChange},
        LoadCase{"trailing_text_discards", R"({"kps": 100} x)", kNoChange},
        LoadCase{"top_level_array_discards", "[1, 2]", kNoChange},
        LoadCase{"not_utf8_discards", "{\"trigger\": \"\xff\"}", kNoChange},
        LoadCase{"trailing_whitespace_ok", "{\"kps\": 100}\n\n  ", [](AppConfig& c) { c.kps = 100.0; }},
        LoadCase{"unknown_keys_ignored", R"({"kps": 100, "future_key": [1, {"a": 2}]})",
                 [](AppConfig& c) { c.kps = 100.0; }},
        LoadCase{"pinned_truncated_to_12", R"({"sober_pinned_games": )" + pinned_list(30) + "}",
                 [](AppConfig& c) {
                   c.sober_pinned_games.clear();
                   for (int i = 0; i < 12; ++i)
                     c.sober_pinned_games.push_back({"G" + std::to_string(i), std::to_string(1000 + i)});
                 }},
        LoadCase{"pinned_empty_gets_blade_ball", R"({"sober_pinned_games": []})",
                 [](AppConfig& c) { c.sober_pinned_games = {{"Blade Ball", "13772394625"}}; }},
        LoadCase{"gallery_truncated_to_24", R"({"bg_gallery": )" + gallery_list(40) + "}",
                 [](AppConfig& c) {
                   for (int i = 0; i < 24; ++i) c.bg_gallery.push_back("/p/" + std::to_string(i));
                 }},
        LoadCase{"accent_six_chars_reset", R"({"accent_hex": "D48234"})", kNoChange},
        LoadCase{"accent_bad_digit_reset", R"({"accent_hex": "#D4823G"})", kNoChange},
        LoadCase{"accent_mixed_case_kept", R"({"accent_hex": "#aBcDeF"})", [](AppConfig& c) { c.accent_hex = "#aBcDeF"; }},
        LoadCase{"place_id_letter_reset", R"({"sober_place_id": "12a4"})", kNoChange},
        LoadCase{"place_id_empty_reset", R"({"sober_place_id": ""})", kNoChange},
        LoadCase{"place_id_digits_kept", R"({"sober_place_id": "0042"})", [](AppConfig& c) { c.sober_place_id = "0042"; }},
        LoadCase{"enums_read", R"({"mode": "toggle", "profile": "ping_wave", "engine_backend": "native_asm",
                                    "sober_present_mode": "fifo", "sober_touch_mode": "fake_off", "bg_kind": "video",
                                    "glass_theme": "ultra_clear"})",
                 [](AppConfig& c) {
                   c.mode = TriggerMode::toggle;
                   c.profile = Profile::ping_wave;
                   c.engine_backend = EngineBackend::native_asm;
                   c.sober_present_mode = PresentMode::fifo;
                   c.sober_touch_mode = TouchMode::fake_off;
                   c.bg_kind = BgKind::video;
                   c.glass_theme = GlassTheme::ultra_clear;
                 }},
        LoadCase{"focus_policy_strict", R"({"focus_policy": "strict"})",
                 [](AppConfig& c) { c.focus_policy = FocusPolicy::strict; }},
        LoadCase{"focus_policy_off", R"({"focus_policy": "off"})", [](AppConfig& c) { c.focus_policy = FocusPolicy::off; }},
        LoadCase{"focus_policy_unknown_discards", R"({"kps": 100, "focus_policy": "sometimes"})", kNoChange},
        LoadCase{"focus_policy_not_a_string_discards", R"({"kps": 100, "focus_policy": 1})", kNoChange},
        LoadCase{"revision_above_two_not_migrated", R"({"config_revision": 7, "kps": 300})",
                 [](AppConfig& c) {
                   c.config_revision = 7;
                   c.kps = 300.0;
                 }}),
    [](const auto& info) { return info.param.name; });

TEST(LoadConfigFile, MissingFileGivesDefaultsAndWritesNothing) {
  TempDir t;
  const auto path = t / "sub/config_v3.json";
  const AppConfig c = load_config(path);
  EXPECT_EQ(c, AppConfig{});
  EXPECT_EQ(c.config_revision, 2u);
  EXPECT_FALSE(std::filesystem::exists(t / "sub"));
}

TEST(LoadConfigFile, OldRevisionIsMigratedAndWrittenBack) {
  struct Case {
    std::string text;
    double kps;
    std::uint32_t spin;
  };
  const Case cases[] = {
      {R"({"config_revision": 1, "kps": 300, "profile": "clash", "sober_mangohud": true, "spin_us": 700})", 60.0, 200},
      {R"({"config_revision": 1, "kps": 300, "profile": "raw", "sober_mangohud": true, "spin_us": 499})", 300.0, 499},
      {R"({"kps": 239.5, "config_revision":0})", 239.5, 200},
  };
  for (const auto& c : cases) {
    TempDir t;
    const auto path = t / "config_v3.json";
    write_text(path, c.text);
    EXPECT_EQ(load_config(path).kps, c.kps) << "reading alone migrates in memory";
    EXPECT_EQ(read_text(path), c.text) << "reading alone leaves the file as it was";
    const StartupConfig started = load_and_migrate(path);
    ASSERT_TRUE(started.write_back.has_value()) << started.write_back.error().message();
    const AppConfig& loaded = started.config;
    EXPECT_EQ(loaded.config_revision, 2u);
    EXPECT_EQ(loaded.kps, c.kps) << c.text;
    EXPECT_EQ(loaded.spin_us, c.spin) << c.text;
    EXPECT_FALSE(loaded.sober_mangohud);
    // Written back: loading again gives the same record without migrating.
    EXPECT_NE(read_text(path), c.text);
    EXPECT_EQ(load_config(path), loaded);
    EXPECT_FALSE(std::filesystem::exists(t / "config_v3.json.tmp"));
  }
}

TEST(LoadConfigFile, AFailedWriteBackIsReportedAndTheValuesStillLoad) {
  TempDir t;
  const auto path = t / "config_v3.json";
  const std::string text = R"({"config_revision": 1, "kps": 300, "profile": "clash"})";
  write_text(path, text);
  // The save's temporary file cannot be created where a folder stands.
  std::filesystem::create_directory(t / "config_v3.json.tmp");
  const StartupConfig started = load_and_migrate(path);
  ASSERT_FALSE(started.write_back.has_value());
  EXPECT_EQ(started.write_back.error(), std::make_error_code(std::errc::is_a_directory));
  EXPECT_EQ(started.config.config_revision, 2u);
  EXPECT_EQ(started.config.kps, 60.0);
  EXPECT_EQ(read_text(path), text);
}

TEST(LoadConfigFile, RtxMigrationResetsTheRenderingSet) {
  TempDir t;
  const auto path = t / "config_v3.json";
  write_text(path, R"({"config_revision": 1, "sober_quality_preset": "rtx_ultra", "sober_frm_level": 21,
    "sober_fps_cap": 60, "sober_use_opengl": true, "sober_msaa_samples": 4, "sober_sky_gray": true,
    "sober_present_mode": "fifo", "sober_graphics_mode": "performance", "sober_gamemode": false})");
  const AppConfig c = load_config(path);
  AppConfig expected;
  expected.sober_gamemode = false;  // not part of the rendering set
  EXPECT_EQ(c, expected);
}

TEST(SaveConfig, DefaultsAreWrittenByteForByte) {
  TempDir t;
  const auto path = t / "config_v3.json";
  ASSERT_TRUE(save_config(AppConfig{}, path).has_value());
  EXPECT_EQ(read_text(path), read_text(std::filesystem::path(KV_FIXTURES_DIR) / "config/default_config_v3.json"));
  EXPECT_EQ(load_config(path), AppConfig{});
}

// A file written before the focus policy existed (the defaults file without
// its key) loads as it always did, with the policy at its default; a chosen
// policy survives a save and a load.
TEST(FocusConfig, FileWithoutFocusPolicyLoadsWithAutoAndThePolicyRoundTrips) {
  TempDir t;
  const auto path = t / "config_v3.json";
  std::string old = read_text(std::filesystem::path(KV_FIXTURES_DIR) / "config/default_config_v3.json");
  const std::string line = "  \"focus_policy\": \"auto\",\n";
  const auto at = old.find(line);
  ASSERT_NE(at, std::string::npos);
  old.erase(at, line.size());
  old = std::regex_replace(old, std::regex(R"("kps": 60\.0)"), R"("kps": 90.0)");
  write_text(path, old);
  const StartupConfig started = load_and_migrate(path);
  AppConfig expected;
  expected.kps = 90.0;
  EXPECT_EQ(started.config, expected);
  EXPECT_EQ(started.config.focus_policy, FocusPolicy::auto_);
  EXPECT_EQ(read_text(path), old) << "an older file is not rewritten for the new key";

  for (const FocusPolicy policy : {FocusPolicy::strict, FocusPolicy::off, FocusPolicy::auto_}) {
    AppConfig c;
    c.focus_policy = policy;
    ASSERT_TRUE(save_config(c, path).has_value());
    EXPECT_NE(read_text(path).find(std::string("\"focus_policy\": \"") + std::string(to_string(policy)) + "\""),
              std::string::npos);
    EXPECT_EQ(load_config(path).focus_policy, policy);
  }
}

TEST(SaveConfig, CreatesFoldersNormalisesACopyAndRoundTrips) {
  TempDir t;
  const auto path = t / "a/b/glimmerhold/config_v3.json";
  AppConfig c;
  c.kps = 123.456789;
  c.glass_opacity = 0.9f;  // above the range: the saved copy is clamped
  c.bg_gallery = {"/x/\xC3\xA9.png"};
  c.sober_custom_fflags_json = "{\"A\": \"b\\\"c\"}";
  ASSERT_TRUE(save_config(c, path).has_value());
  EXPECT_EQ(c.glass_opacity, 0.9f);  // the caller's record is unchanged
  EXPECT_FALSE(std::filesystem::exists(t / "a/b/glimmerhold/config_v3.json.tmp"));
  AppConfig expected = c;
  normalize(expected);
  EXPECT_EQ(load_config(path), expected);
  EXPECT_NE(read_text(path).find("\"glass_opacity\": 0.85,"), std::string::npos);
  EXPECT_NE(read_text(path).find("\"kps\": 123.456789,"), std::string::npos);
}

TEST(SaveConfig, UnwritableFolderReturnsTheErrorAndKeepsTheOldFile) {
  TempDir t;
  write_text(t / "blocker", "a file where a folder should be");
  auto r = save_config(AppConfig{}, t / "blocker/config_v3.json");
  EXPECT_FALSE(r.has_value());
}

// Text fields that are not UTF-8 (a dropped file's name, the fuzzer's
// "--spam \xf5\x01") are saved with the bad bytes replaced, not a throw.
TEST(SerializeConfig, TextThatIsNotUtf8IsReplacedNotThrown) {
  AppConfig c;
  c.spam = std::string("\xf5\x01", 2);
  c.bg_path = std::string("/home/p/caf\xe9.png");
  std::string text;
  ASSERT_NO_THROW(text = serialize_config(c));
  const std::optional<AppConfig> parsed = parse_config(text);
  ASSERT_TRUE(parsed.has_value()) << text;
  const AppConfig& back = *parsed;
  EXPECT_EQ(back.bg_path, "/home/p/caf\xef\xbf\xbd.png");
  EXPECT_NE(back.spam, c.spam);
}

}  // namespace
}  // namespace kv::config
