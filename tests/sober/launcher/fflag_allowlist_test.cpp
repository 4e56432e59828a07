#include "sober/launcher/fflag_allowlist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "sober/launcher/sober_config_writer.h"
#include "support/temp_dir.h"

namespace kv::sober {
namespace {

namespace fs = std::filesystem;
using namespace kv::test;

// The list as Roblox published it on 2026-10-07, written out here on its own
// so a slip in the built-in copy shows.
const std::vector<std::string> kPublished = {
    "DFIntCSGLevelOfDetailSwitchingDistance", "DFIntCSGLevelOfDetailSwitchingDistanceL12",
    "DFIntCSGLevelOfDetailSwitchingDistanceL23", "DFIntCSGLevelOfDetailSwitchingDistanceL34",
    "FFlagHandleAltEnterFullscreenManually", "DFFlagTextureQualityOverrideEnabled", "DFIntTextureQualityOverride",
    "FIntDebugForceMSAASamples", "DFFlagDisableDPIScale", "FFlagDebugGraphicsPreferD3D11", "FFlagDebugSkyGray",
    "DFFlagDebugPauseVoxelizer", "DFIntDebugFRMQualityLevelOverride", "FIntFRMMaxGrassDistance",
    "FIntFRMMinGrassDistance", "FFlagDebugGraphicsPreferVulkan", "FFlagDebugGraphicsPreferOpenGL",
    "FIntGrassMovementReducedMotionFactor"};

TEST(FflagAllowlist, BuiltInListIsThePublishedOneWithItsDate) {
  const FflagAllowlist& list = builtin_fflag_allowlist();
  EXPECT_EQ(list.date, "2026-10-07");
  std::vector<std::string> got = list.flags, want = kPublished;
  std::ranges::sort(got);
  std::ranges::sort(want);
  EXPECT_EQ(got, want);
}

// Every flag the program's own controls write must be one the client applies;
// the two it only ever removes are retired.
TEST(FflagAllowlist, EveryFlagTheWriterEmitsIsOnIt) {
  const FflagAllowlist& list = builtin_fflag_allowlist();
  for (std::string_view managed : kManagedFflags) {
    const bool retired = std::ranges::find(kRetiredFflags, managed) != kRetiredFflags.end();
    EXPECT_NE(list.contains(managed), retired) << managed;
  }
}

// The check marks exactly the custom flags the list lacks: every published
// flag passes, and each flag off the list is named, whichever list is used.
TEST(FflagAllowlist, CheckMarksExactlyTheFlagsOffTheList) {
  nlohmann::json all = nlohmann::json::object();
  for (const auto& f : kPublished) all[f] = 1;
  const auto clean = check_custom_fflags(all.dump());
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->tone, FflagsTone::success) << clean->message;

  all["FFlagFastGPULightCulling3"] = true;
  all["DFIntS2PhysicsSenderRate"] = 250;
  const auto marked = check_custom_fflags(all.dump());
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->tone, FflagsTone::warning);
  EXPECT_EQ(marked->message,
            "Warning: ignored by Roblox: not on its allowlist: DFIntS2PhysicsSenderRate, FFlagFastGPULightCulling3");

  // Against a list that has one of them, only the other is named.
  const FflagAllowlist other{"2027-01-01", {"DFIntS2PhysicsSenderRate"}};
  const auto against_other = check_custom_fflags(R"({"DFIntS2PhysicsSenderRate": 1, "FIntDebugForceMSAASamples": 4})",
                                                 other);
  ASSERT_TRUE(against_other);
  EXPECT_EQ(against_other->message, "Warning: ignored by Roblox: not on its allowlist: FIntDebugForceMSAASamples");
}

// The check only warns; the writer still writes every custom entry.
TEST(FflagAllowlist, UnlistedCustomFlagsAreStillWritten) {
  TempDir tmp;
  const SoberPaths paths = SoberPaths::under(tmp.path(), tmp / "cfg");
  config::AppConfig cfg;
  cfg.sober_custom_fflags_json = R"({"FFlagNotOnTheList": true, "DFIntTaskSchedulerTargetFps": 999})";
  ASSERT_TRUE(apply_sober_config(paths, cfg));
  const auto written = nlohmann::json::parse(read_text(paths.config_json));
  EXPECT_EQ(written["fflags"]["FFlagNotOnTheList"], true);
  EXPECT_EQ(written["fflags"]["DFIntTaskSchedulerTargetFps"], 999);
}

class AllowlistFile : public ::testing::Test {
 protected:
  TempDir tmp;
  std::filesystem::path file() const { return tmp.path() / kAllowlistFileName; }
  void write(const std::string& text) { std::ofstream(file(), std::ios::binary) << text; }
};

TEST_F(AllowlistFile, NoFileMeansTheBuiltInListAndNoComplaint) {
  const LoadedAllowlist loaded = load_fflag_allowlist(tmp.path());
  EXPECT_FALSE(loaded.file);
  EXPECT_FALSE(loaded.problem);
  EXPECT_EQ(loaded.list.date, builtin_fflag_allowlist().date);
  EXPECT_EQ(loaded.list.flags, builtin_fflag_allowlist().flags);
}

TEST_F(AllowlistFile, AFileOfTheSameFormReplacesTheList) {
  write(R"({"date": "2027-03-01", "flags": ["FIntDebugForceMSAASamples", "FFlagNewlyAllowed"]})");
  const LoadedAllowlist loaded = load_fflag_allowlist(tmp.path());
  EXPECT_FALSE(loaded.problem) << *loaded.problem;
  ASSERT_TRUE(loaded.file);
  EXPECT_EQ(*loaded.file, file());
  EXPECT_EQ(loaded.list.date, "2027-03-01");
  EXPECT_TRUE(loaded.list.contains("FFlagNewlyAllowed"));
  EXPECT_FALSE(loaded.list.contains("FFlagDebugSkyGray")) << "the file replaces the list; it does not add to it";

  const auto check = check_custom_fflags(R"({"FFlagNewlyAllowed": true, "FFlagDebugSkyGray": true})", loaded.list);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->message, "Warning: ignored by Roblox: not on its allowlist: FFlagDebugSkyGray");
}

TEST_F(AllowlistFile, ABrokenFileIsReportedAndTheBuiltInListKept) {
  const struct {
    const char* name;
    std::string text;
    const char* says;
  } cases[] = {
      {"syntax", R"({"date": "2027-03-01", "flags": [)", "not valid JSON"},
      {"array", R"(["FIntDebugForceMSAASamples"])", "not a JSON object"},
      {"no date", R"({"flags": ["A"]})", "\"date\""},
      {"flags not a list", R"({"date": "2027-03-01", "flags": "A"})", "\"flags\""},
      {"a number among names", R"({"date": "2027-03-01", "flags": ["A", 7]})", "\"flags\""},
      {"an empty name", R"({"date": "2027-03-01", "flags": [""]})", "\"flags\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.text);
    const LoadedAllowlist loaded = load_fflag_allowlist(tmp.path());
    ASSERT_TRUE(loaded.problem);
    EXPECT_NE(loaded.problem->find(file().string()), std::string::npos) << *loaded.problem;
    EXPECT_NE(loaded.problem->find(c.says), std::string::npos) << *loaded.problem;
    EXPECT_FALSE(loaded.file);
    EXPECT_EQ(loaded.list.flags, builtin_fflag_allowlist().flags);
  }
}

TEST_F(AllowlistFile, AFolderOrAHugeFileInItsPlaceIsReported) {
  std::filesystem::create_directory(file());
  LoadedAllowlist loaded = load_fflag_allowlist(tmp.path());
  ASSERT_TRUE(loaded.problem);
  EXPECT_NE(loaded.problem->find("not a regular file"), std::string::npos) << *loaded.problem;
  std::filesystem::remove(file());

  write(R"({"date": "x", "flags": [")" + std::string(2 << 20, 'A') + R"("]})");
  loaded = load_fflag_allowlist(tmp.path());
  ASSERT_TRUE(loaded.problem);
  EXPECT_NE(loaded.problem->find("larger than"), std::string::npos) << *loaded.problem;
  EXPECT_EQ(loaded.list.flags, builtin_fflag_allowlist().flags);
}

}  // namespace
}  // namespace kv::sober
