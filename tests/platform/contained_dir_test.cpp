/*
 * Plants symlinks, a FIFO, an oversized file and over-deep folders below a root, then checks that
 * ContainedDir reads, writes, lists and removes only what really lies in that root. The fixture
 * puts an "outside" tree next to the root, records it before each test body and compares it at
 * tear-down, so an operation that escapes through a link fails the test even when the test's own
 * checks pass. Two plain tests at the end cover the path splitter and the JSON nesting check,
 * which need no folders.
 */
#include "platform/contained_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/temp_dir.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> snapshot(const fs::path& dir) {
  return test::tree_snapshot(dir);
}

class ContainedDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root());
    // The outside folder is a sibling of the root, so "../outside/secret" names a file that
    // exists: a refusal has to come from the path check, not from a missing file.
    fs::create_directories(outside() / "folder");
    test::write_text(outside() / "secret", "private key");
    test::write_text(outside() / "folder" / "keep.txt", "keep me");
    // Taken last, once the outside files are written; any earlier and TearDown would report the
    // fixture's own files as a change.
    before_ = snapshot(outside());
  }
  void TearDown() override { EXPECT_EQ(snapshot(outside()), before_) << "a file outside the folder changed"; }

  fs::path root() const { return tmp_ / "root"; }
  fs::path outside() const { return tmp_ / "outside"; }
  // Inside the fixture this name hides the system call, which is why a test that needs a raw
  // descriptor writes ::open. EXPECT_TRUE is used because gtest's ASSERT macros can't return from
  // a function that yields a value.
  ContainedDir open() const {
    auto dir = ContainedDir::open(root());
    EXPECT_TRUE(dir.has_value());
    return std::move(*dir);
  }

  test::TempDir tmp_;
  std::map<std::string, std::string> before_;
};

TEST_F(ContainedDirTest, ReadsRegularFilesAndRefusesLinksFifosFoldersAndHugeFiles) {
  test::write_text(root() / "plain.json", "{}");
  fs::create_directories(root() / "sub");
  fs::create_symlink(outside() / "secret", root() / "linked.json");
  fs::create_symlink(outside(), root() / "linked_dir");
  // Opening a FIFO for reading normally blocks until a writer appears, so a reader that opened it
  // the ordinary way would hang here instead of returning an error.
  ASSERT_EQ(::mkfifo((root() / "fifo.json").c_str(), 0644), 0);
  {
    // Sparse: 64 GiB long, no blocks; reading it whole would exhaust memory.
    const auto big = root() / "big.json";
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // The ll suffix keeps the shift in 64 bits; as a plain int, 64 << 30 would overflow.
    ASSERT_EQ(::ftruncate(fd, 64ll << 30), 0);
    ::close(fd);
  }
  const ContainedDir dir = open();
  EXPECT_EQ(dir.read_file("plain.json").value_or("?"), "{}");

  struct Case {
    const char* rel;
    std::errc code;
    // Empty means that only the error code is checked.
    std::string text;
  };
  // For linked_dir/secret the message names the component that is the link, not the whole path
  // that was asked for.
  const Case cases[] = {
      {"linked.json", std::errc::too_many_symbolic_link_levels,
       "Refusing to follow a link: " + (root() / "linked.json").string()},
      {"linked_dir/secret", std::errc::too_many_symbolic_link_levels,
       "Refusing to follow a link: " + (root() / "linked_dir").string()},
      {"fifo.json", std::errc::invalid_argument,
       "Refusing to open " + (root() / "fifo.json").string() + ": not a regular file"},
      {"sub", std::errc::invalid_argument, "Refusing to open " + (root() / "sub").string() + ": not a regular file"},
      {"big.json", std::errc::file_too_large,
       "Refusing to read " + (root() / "big.json").string() + ": larger than 8388608 bytes"},
      {"missing.json", std::errc::no_such_file_or_directory, ""},
      {"../outside/secret", std::errc::invalid_argument, ""},
  };
  for (const auto& c : cases) {
    auto got = dir.read_file(c.rel);
    // gtest evaluates the streamed part only when the assertion fails, that is when a value is
    // there, so *got is never read from an error.
    ASSERT_FALSE(got.has_value()) << c.rel << " was read: " << *got;
    EXPECT_EQ(got.error().code, std::make_error_code(c.code)) << c.rel << ": " << got.error().text;
    if (!c.text.empty()) {
      EXPECT_EQ(got.error().text, c.text);
    }
  }
}

TEST_F(ContainedDirTest, WriteReplacesAPlantedTemporaryLinkInsteadOfWritingThroughIt) {
  test::write_text(root() / "config.json", "old");
  ASSERT_EQ(::chmod((root() / "config.json").c_str(), 0600), 0);
  // The link sits at the very name the writer uses for its temporary. Opening that name in the
  // ordinary way would follow the link and overwrite the secret, which TearDown would notice.
  fs::create_symlink(outside() / "secret", root() / "config.json.korvanteth.tmp");
  const ContainedDir dir = open();

  ASSERT_TRUE(dir.write_file_atomic("config.json", "new").has_value());
  EXPECT_EQ(test::read_text(root() / "config.json"), "new");
  // The new contents arrive as a new file under the old name, so the 0600 mode has to be carried
  // over on purpose.
  EXPECT_EQ(fs::status(root() / "config.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "config.json.korvanteth.tmp")));
}

TEST_F(ContainedDirTest, WriteCreatesMissingFoldersButNeverThroughALinkedOne) {
  const ContainedDir dir = open();
  ASSERT_TRUE(dir.write_file_atomic("a/b/c.txt", "x").has_value());
  EXPECT_EQ(test::read_text(root() / "a/b/c.txt"), "x");

  // Planted after open(), so the check for links has to happen on each call and not once when the
  // root is opened.
  fs::create_symlink(outside() / "folder", root() / "content");
  auto refused = dir.write_file_atomic("content/fonts/face.ttf", "font");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "Refusing to follow a link: " + (root() / "content").string());
  EXPECT_FALSE(dir.make_dirs("content/fonts").has_value());
}

TEST_F(ContainedDirTest, RemovalUnlinksEntriesAndNeverDeletesWhatALinkPointsAt) {
  fs::create_directories(root() / "overlay/content/fonts");
  test::write_text(root() / "overlay/content/fonts/a.ttf", "a");
  fs::create_symlink(outside() / "secret", root() / "overlay/content/fonts/b.ttf");
  fs::create_symlink(outside() / "folder", root() / "overlay/content/sounds");
  const ContainedDir dir = open();

  // Through a linked parent: refused, nothing outside touched.
  EXPECT_FALSE(dir.remove_tree("overlay/content/sounds/x").has_value());
  EXPECT_FALSE(dir.remove_file("overlay/content/sounds/keep.txt").has_value());
  // A link itself is an entry of ours to remove.
  ASSERT_TRUE(dir.remove_file("overlay/content/fonts/b.ttf").has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "overlay/content/fonts/b.ttf")));

  // With b.ttf gone, this gives the tree removal a link to a file to meet besides the sounds link
  // to a folder.
  fs::create_symlink(outside() / "secret", root() / "overlay/content/fonts/c.ttf");
  auto removed = dir.remove_tree("overlay");
  ASSERT_TRUE(removed.has_value()) << removed.error().text;
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(fs::exists(root() / "overlay"));
  // The result has three outcomes: an error for a refusal, true when something was removed, false
  // when nothing was there. That is why the missing "sounds/x" above must give an error and not
  // false.
  EXPECT_FALSE(*dir.remove_tree("overlay"));
}

TEST_F(ContainedDirTest, EmptyingTheRootKeepsTheRoot) {
  fs::create_directories(root() / "x/y");
  test::write_text(root() / "x/y/z", "z");
  fs::create_symlink("/", root() / "slash");
  const ContainedDir dir = open();
  // The empty path names the root itself. value_or(false) makes an error and "nothing removed"
  // fail alike.
  ASSERT_TRUE(dir.remove_tree("").value_or(false));
  EXPECT_TRUE(fs::is_directory(root()));
  EXPECT_TRUE(fs::is_empty(root()));
}

TEST_F(ContainedDirTest, ListingDoesNotFollowLinksAndStaysBounded) {
  fs::create_directories(root() / "content/fonts");
  test::write_text(root() / "content/fonts/a.ttf", "aaa");
  fs::create_symlink("/", root() / "content/everything");
  fs::create_symlink(outside() / "secret", root() / "content/fonts/b.ttf");
  // Deeper than any walk goes.
  fs::path deep = root() / "deep";
  // Five levels past the limit. The listing must still succeed and just leave lost.txt out, as the
  // expected map shows.
  for (int i = 0; i < kMaxTreeDepth + 5; ++i) deep /= "d";
  fs::create_directories(deep);
  test::write_text(deep / "lost.txt", "x");

  const ContainedDir dir = open();
  auto files = dir.list_files();
  ASSERT_TRUE(files.has_value());
  std::map<std::string, bool> seen;
  for (const auto& e : *files) seen[e.relative] = S_ISLNK(e.st.st_mode);
  // Folders are not listed, while links are, with their own type: S_ISLNK could not be true if the
  // stat had followed them.
  EXPECT_EQ(seen, (std::map<std::string, bool>{
                      {"content/everything", true}, {"content/fonts/a.ttf", false}, {"content/fonts/b.ttf", true}}));
}

TEST(ContainedComponents, RefusesPathsThatClimbOutOrAreAbsolute) {
  EXPECT_EQ(contained_components("a/./b//c").value(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(contained_components("a/../../etc").has_value());
  EXPECT_FALSE(contained_components("/etc/passwd").has_value());
}

TEST(JsonNesting, CountsBracketsOutsideStringsOnly) {
  struct Case {
    std::string text;
    std::size_t limit;
    bool exceeds;
  };
  // The first text opens a brace, a bracket and a brace, depth 3, so it fits limit 3 and exceeds
  // 2. In the third, the escaped quote does not end the string, so the brackets after it still
  // don't count and the depth stays 1.
  const Case cases[] = {
      {R"({"a":[1,{"b":2}]})", 3, false},
      {R"({"a":[1,{"b":2}]})", 2, true},
      {R"({"a":"[[[[[[[[[[\"[[[["})", 1, false},
      {std::string(1000000, '['), kMaxJsonDepth, true},
      {"", 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(json_nesting_exceeds(c.text, c.limit), c.exceeds) << c.text.substr(0, 40);
}

}  // namespace
}  // namespace kv::platform
