#include "platform/files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace kv::platform {
namespace {

using kv::test::ScopedEnv;
using kv::test::TempDir;

TEST(FindOnPath, RegularFileInAPathFolderExecutableOrNot) {
  TempDir t;
  std::filesystem::create_directories(t / "a");
  std::filesystem::create_directories(t / "b/tool");  // a folder of that name does not count
  kv::test::write_text(t / "c/tool", "not executable");
  const std::string path = "::" + (t / "a").string() + ":" + (t / "b").string() + "::" + (t / "c").string();
  ScopedEnv env("PATH", path);
  EXPECT_EQ(resolve_on_path("tool"), t / "c/tool");
  EXPECT_TRUE(find_on_path("tool"));
  EXPECT_FALSE(find_on_path("other"));
}

TEST(FindOnPath, UnsetOrNonUtf8PathFindsNothing) {
  TempDir t;
  kv::test::write_text(t / "tool", "");
  {
    ScopedEnv env("PATH", std::nullopt);
    EXPECT_FALSE(find_on_path("tool"));
  }
  const std::string bad = t.path().string() + ":/x\xff";
  ScopedEnv env("PATH", bad);
  EXPECT_FALSE(find_on_path("tool"));
}

TEST(WriteFileAtomic, ReplacesTheFileAndLeavesNoTemporary) {
  TempDir t;
  kv::test::write_text(t / "f.json", "old");
  auto r = write_file_atomic(t / "f.json", t / "f.json.tmp", "new contents");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(kv::test::read_text(t / "f.json"), "new contents");
  EXPECT_FALSE(std::filesystem::exists(t / "f.json.tmp"));
}

TEST(WriteFileAtomic, FailedRenameKeepsTheOldFileAndRemovesTheTemporary) {
  TempDir t;
  std::filesystem::create_directories(t / "target");  // a non-empty folder cannot be renamed over
  kv::test::write_text(t / "target/keep", "x");
  auto r = write_file_atomic(t / "target", t / "target.tmp", "data");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(t / "target"));
  EXPECT_FALSE(std::filesystem::exists(t / "target.tmp"));
}

TEST(WriteFileAtomic, MissingFolderIsTheOpenError) {
  TempDir t;
  auto r = write_file_atomic(t / "no/f", t / "no/f.tmp", "data");
  ASSERT_FALSE(r.has_value());
  // The parent folder is not created here, unlike in ContainedDir's function of the same name.
  EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace kv::platform
