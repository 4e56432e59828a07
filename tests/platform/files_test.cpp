/*
 * Checks the lookup of programs on PATH, the replacement of a file by way of a temporary one, and
 * the UTF-8 and ASCII text helpers. The file tests each work in a folder of their own. The PATH
 * tests change the environment of the whole process through ScopedEnv, which puts the old value
 * back at the end of its scope.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "platform/text.h"
#include "support/temp_dir.h"

namespace kv::platform {
namespace {

using kv::test::TempDir;

class ScopedEnv {
 public:
  // The old value is copied before setenv runs, because the pointer from getenv may not survive
  // the change. A null value unsets the variable, which is not the same as setting it to "".
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the string literals used here
  // do.
  const char* name_;
  // Empty when the variable was not set before, so that the destructor unsets it again.
  std::optional<std::string> old_;
};

TEST(FindOnPath, RegularFileInAPathFolderExecutableOrNot) {
  TempDir t;
  std::filesystem::create_directories(t / "a");
  std::filesystem::create_directories(t / "b/tool");  // a folder of that name does not count
  kv::test::write_text(t / "c/tool", "not executable");
  // The search has to get past empty entries, a folder without the name and a folder where the
  // name is a directory before it reaches c.
  const std::string path = "::" + (t / "a").string() + ":" + (t / "b").string() + "::" + (t / "c").string();
  ScopedEnv env("PATH", path.c_str());
  EXPECT_EQ(resolve_on_path("tool"), t / "c/tool");
  EXPECT_TRUE(find_on_path("tool"));
  EXPECT_FALSE(find_on_path("other"));
}

TEST(FindOnPath, UnsetOrNonUtf8PathFindsNothing) {
  TempDir t;
  kv::test::write_text(t / "tool", "");
  {
    ScopedEnv env("PATH", nullptr);
    EXPECT_FALSE(find_on_path("tool"));
  }
  // The first entry does hold the program, so finding nothing shows that one bad byte rules out
  // the whole PATH, not just its own entry.
  const std::string bad = t.path().string() + ":/x\xff";
  ScopedEnv env("PATH", bad.c_str());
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

TEST(Text, Utf8ValidityAndLossyDecoding) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  // Each byte that cannot be decoded becomes one U+FFFD (EF BF BD): two for the overlong pair,
  // three for the surrogate, two for the truncated sequence. The literals are split before "b"
  // because a hex escape would swallow it as another digit.
  const Case cases[] = {
      {"plain", true, "plain"},
      {"\xC2\xB5s", true, "\xC2\xB5s"},                      // µs
      {"\xF0\x9F\x8E\xAE", true, "\xF0\x9F\x8E\xAE"},        // 4-byte
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},            // stray byte
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},       // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x82", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},       // truncated
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.in)));
  }
  EXPECT_EQ(trim(" \t x y \r\n"), "x y");
  EXPECT_EQ(trim(" \n"), "");
  EXPECT_EQ(ascii_lower("KMOD-Ä"), "kmod-Ä");
}

}  // namespace
}  // namespace kv::platform
