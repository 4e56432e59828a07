#include "sober/launcher/sober_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include "platform/unique_fd.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"

namespace kv::sober {
namespace {

namespace fs = std::filesystem;
using namespace kv::test;

struct CapCase {
  const char* name;
  std::string xml;
  std::uint32_t cap;
  std::string expected;
};

class SetFramerateCap : public ::testing::TestWithParam<CapCase> {};

TEST_P(SetFramerateCap, RewritesOnlyTheValue) {
  EXPECT_EQ(set_framerate_cap(GetParam().xml, GetParam().cap), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetFramerateCap,
    ::testing::Values(
        CapCase{"zero_replaces", "<a><int name=\"FramerateCap\">60</int></a>", 0,
                "<a><int name=\"FramerateCap\">0</int></a>"},
        CapCase{"spaces_replaced", "x<int name=\"FramerateCap\"> 144 </int>y", 240,
                "x<int name=\"FramerateCap\">240</int>y"},
        CapCase{"insert_before_last_properties",
                "<Properties>\n    </Properties>\n<Properties>\n    </Properties>\n", 165,
                "<Properties>\n    </Properties>\n<Properties>\n          <int name=\"FramerateCap\">165</int>\n"
                "    </Properties>\n"},
        CapCase{"open_tag_without_close_is_missing",
                "<Properties><int name=\"FramerateCap\">60</Properties>", 30,
                "<Properties><int name=\"FramerateCap\">60      <int name=\"FramerateCap\">30</int>\n    "
                "</Properties>"},
        // An unclosed opening tag before the element must not capture the
        // value: the element found is the first complete one.
        CapCase{"unclosed_tag_before_element_skipped",
                "<P><int name=\"FramerateCap\">x<b/><int name=\"FramerateCap\">60</int></P>", 90,
                "<P><int name=\"FramerateCap\">x<b/><int name=\"FramerateCap\">90</int></P>"},
        CapCase{"nothing_to_edit_untouched", "<roblox><Item/></roblox>", 240, "<roblox><Item/></roblox>"},
        CapCase{"first_element_only",
                "<int name=\"FramerateCap\">1</int><int name=\"FramerateCap\">2</int>", 7,
                "<int name=\"FramerateCap\">7</int><int name=\"FramerateCap\">2</int>"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseFramerateCap, Table) {
  struct Case {
    std::string xml;
    std::optional<std::uint32_t> expected;
  };
  const std::vector<Case> cases = {
      {"<int name=\"FramerateCap\"> 144 </int>", 144},
      {"<int name=\"FramerateCap\">+60</int>", 60},
      {"<int name=\"FramerateCap\">0</int>", 0},
      {"<int name=\"FramerateCap\">4294967295</int>", 4294967295u},
      {"<int name=\"FramerateCap\">4294967296</int>", std::nullopt},  // overflow
      {"<int name=\"FramerateCap\">-1</int>", std::nullopt},          // only "+" is accepted as a sign
      {"<int name=\"FramerateCap\">+</int>", std::nullopt},
      {"<int name=\"FramerateCap\">6 0</int>", std::nullopt},
      {"<int name=\"FramerateCap\"></int>", std::nullopt},
      {"<int name=\"FramerateCap\">60", std::nullopt},
      {"<int name=\"Other\">60</int>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_framerate_cap(c.xml), c.expected) << c.xml;
}

// Found by fuzzing: an unclosed opening tag ahead of </Properties> used to
// swallow the inserted element, so the cap written could not be read back.
TEST(SetFramerateCap, WrittenCapReadsBackPastAnUnclosedTag) {
  const std::vector<std::string> files = {
      "<roblox><Item><Prope<int name=\"FramerateCap\">token></Properties></Item></roblox>",
      "<Properties><int name=\"FramerateCap\">60</Properties>",
      "<Properties><int name=\"FramerateCap\">1<int name=\"FramerateCap\"></Properties>",
  };
  for (const auto& xml : files) {
    EXPECT_EQ(parse_framerate_cap(set_framerate_cap(xml, 60)), 60u) << xml;
    EXPECT_EQ(parse_framerate_cap(set_framerate_cap(xml, 0)), 0u) << xml;
  }
}

TEST(ReadFramerateCap, ReadsTheClientFileAndNothingForAMissingOne) {
  TempDir tmp;
  const auto xml = tmp / "GlobalBasicSettings_13.xml";
  write_text(xml, fixture("sober/GlobalBasicSettings_13.xml"));
  EXPECT_EQ(read_framerate_cap(xml), 60u);
  EXPECT_EQ(read_framerate_cap(tmp / "missing.xml"), std::nullopt);
}

TEST(BackupOnce, CopiesOnceWithPermissionsAndNeverOverwrites) {
  TempDir tmp;
  const auto file = tmp / "config.json";
  const auto backup = backup_path_for(file);
  EXPECT_EQ(backup.filename(), "config.json.korvanteth.bak");

  // No file: nothing to back up.
  ASSERT_TRUE(backup_once(file, backup).has_value());
  EXPECT_FALSE(*backup_once(file, backup));
  EXPECT_FALSE(fs::exists(backup));

  write_text(file, "first");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  auto made = backup_once(file, backup);
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_TRUE(*made);
  EXPECT_EQ(read_text(backup), "first");
  EXPECT_EQ(fs::status(backup).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_FALSE(fs::exists(temp_path_for(backup))) << "temporary twin left behind";

  write_text(file, "second");
  made = backup_once(file, backup);
  ASSERT_TRUE(made.has_value());
  EXPECT_FALSE(*made);
  EXPECT_EQ(read_text(backup), "first");
}

TEST(BackupOnce, FailedCopyLeavesNoBackupAndNamesTheFile) {
  TempDir tmp;
  const auto file = tmp / "config.json";
  write_text(file, "data");
  const auto backup = backup_path_for(file);
  // A folder where the temporary twin must go makes the copy fail.
  fs::create_directories(temp_path_for(backup));
  auto made = backup_once(file, backup);
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(made.error().starts_with("Failed to back up " + file.string() + ": ")) << made.error();
  EXPECT_FALSE(fs::exists(backup)) << "a failed copy must not count as the backup";
}

TEST(BackupOnce, ACopyCutShortByACrashIsNotTakenForTheBackup) {
  TempDir tmp;
  const auto file = tmp / "GlobalBasicSettings_13.xml";
  write_text(file, fixture("sober/GlobalBasicSettings_13.xml"));
  const auto backup = backup_path_for(file);
  // What an interrupted copy leaves behind: half a file under the temporary name.
  write_text(temp_path_for(backup), fixture("sober/GlobalBasicSettings_13.xml").substr(0, 40));
  auto made = backup_once(file, backup);
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_TRUE(*made);
  EXPECT_EQ(read_text(backup), fixture("sober/GlobalBasicSettings_13.xml"));
  EXPECT_FALSE(fs::exists(temp_path_for(backup)));
}

TEST(WriteAtomic, CreatesFoldersReplacesAndLeavesNoTemporary) {
  TempDir tmp;
  const auto file = tmp / "a" / "b" / "config.json";
  ASSERT_TRUE(write_atomic(file, "one").has_value());
  EXPECT_EQ(read_text(file), "one");
  ASSERT_TRUE(write_atomic(file, "two").has_value());
  EXPECT_EQ(read_text(file), "two");
  EXPECT_FALSE(fs::exists(temp_path_for(file)));
}

TEST(WriteAtomic, ReportsEachStepWithItsMessage) {
  TempDir tmp;
  // Parent "folder" is a file.
  write_text(tmp / "blocker", "x");
  auto r = write_atomic(tmp / "blocker" / "config.json", "data");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Failed to create dir " + (tmp / "blocker").string() + ": ")) << r.error();

  // A link planted under the temporary name is replaced, never written
  // through (it used to lead the bytes to /dev/full, or anywhere).
  const auto full = tmp / "full.json";
  write_text(tmp / "elsewhere", "untouched");
  fs::create_symlink(tmp / "elsewhere", temp_path_for(full));
  r = write_atomic(full, "data");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(read_text(full), "data");
  EXPECT_EQ(read_text(tmp / "elsewhere"), "untouched");

  // A temporary twin that is a folder is also a write failure.
  const auto blocked = tmp / "blocked.json";
  fs::create_directories(temp_path_for(blocked));
  r = write_atomic(blocked, "data");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Failed to write " + temp_path_for(blocked).string() + ": ")) << r.error();

  // The rename cannot put a file over a non-empty folder; the old content stays.
  const auto dir_target = tmp / "target.json";
  write_text(dir_target / "inside", "keep");
  r = write_atomic(dir_target, "data");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Failed to replace " + dir_target.string() + ": ")) << r.error();
  EXPECT_EQ(read_text(dir_target / "inside"), "keep");
}

// The rename is the step that fails when the target is immutable; writing
// the temporary twin beside it still works. The message must name the
// replace, whatever the error code.
TEST(WriteAtomic, AFailedRenameIsReportedAsTheReplaceEvenForAnUnusualError) {
  TempDir tmp;
  const auto file = tmp / "GlobalBasicSettings_13.xml";
  write_text(file, "old");
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  int flags = 0;
  if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) GTEST_SKIP() << "no inode flags here";
  const int immutable = flags | FS_IMMUTABLE_FL;
  if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &immutable) != 0) GTEST_SKIP() << "cannot mark a file immutable here";
  auto r = write_atomic(file, "new");
  ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Failed to replace " + file.string() + ": ")) << r.error();
  EXPECT_EQ(read_text(file), "old");
  EXPECT_EQ(read_text(temp_path_for(file)), "new") << "the temporary file stays after a failed replace";
}

class RestoreTest : public ::testing::Test {
 protected:
  TempDir tmp;
  SoberPaths paths = SoberPaths::under(tmp.path(), tmp / "cfg");
};

TEST_F(RestoreTest, NothingToRestore) {
  EXPECT_EQ(restore_button_label(paths), "No Backup");
  auto r = restore_sober_backups(paths);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std::vector<std::string>{"No .korvanteth.bak backups found to restore."});
}

TEST_F(RestoreTest, OnlyTheXmlBackupRestoresOnlyTheXml) {
  write_text(paths.config_json, "{\"mine\":1}");
  write_text(paths.global_basic_settings, "new xml");
  write_text(backup_path_for(paths.global_basic_settings), "old xml");
  EXPECT_EQ(restore_button_label(paths), "Restore .bak");
  auto r = restore_sober_backups(paths);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, std::vector<std::string>{"Restored GlobalBasicSettings_13.xml from .korvanteth.bak"});
  EXPECT_EQ(read_text(paths.global_basic_settings), "old xml");
  EXPECT_EQ(read_text(paths.config_json), "{\"mine\":1}");
  EXPECT_TRUE(fs::exists(backup_path_for(paths.global_basic_settings))) << "the backup stays";
}

TEST_F(RestoreTest, BothInOrderAndAFailureStops) {
  write_text(backup_path_for(paths.config_json), "old json");
  write_text(backup_path_for(paths.global_basic_settings), "old xml");
  auto r = restore_sober_backups(paths);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, (std::vector<std::string>{"Restored config.json from .korvanteth.bak",
                                          "Restored GlobalBasicSettings_13.xml from .korvanteth.bak"}));
  EXPECT_EQ(read_text(paths.config_json), "old json");

  // config.json turned into a folder: the restore ends with its message.
  fs::remove(paths.config_json);
  write_text(paths.config_json / "x", "");
  r = restore_sober_backups(paths);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Failed restoring config.json: ")) << r.error();
}

}  // namespace
}  // namespace kv::sober
