#include "platform/file_picker.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/fake_program.h"
#include "support/temp_dir.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

TEST(FilePicker, KdialogArgumentsAndItsAnswer) {
  test::TempDir dir;
  const fs::path log = dir / "args";
  test::write_fake_program(dir.path(), "kdialog", {.argv_to = log, .prints = "  /home/u/My Cursor.png\n", .status = 0});
  test::ScopedEnv path("PATH", dir.path().string());
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());

  auto chosen = pick_file("Select Custom Cursor PNG", "PNG Images (*.png)", "PNG Image", {"png"});
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, fs::path("/home/u/My Cursor.png"));
  EXPECT_EQ(test::read_lines(log), (std::vector<std::string>{"--title", "Select Custom Cursor PNG",
                                                             "--getopenfilename", ".", "PNG Images (*.png)"}));
}

TEST(FilePicker, DialogProgramOutcomes) {
  struct Case {
    const char* name;
    std::string out;
    int status;
    DialogRun::Outcome outcome;
    std::optional<fs::path> path;
  };
  const Case cases[] = {
      {"chosen", "/tmp/a b.ttf\n", 0, DialogRun::Outcome::chosen, fs::path("/tmp/a b.ttf")},
      {"cancel", "/tmp/ignored\n", 1, DialogRun::Outcome::cancelled, std::nullopt},
      {"blank output", " \n\t", 0, DialogRun::Outcome::empty, std::nullopt},
      {"invalid utf-8", "/tmp/\xff.ogg\n", 0, DialogRun::Outcome::chosen, fs::path("/tmp/\xEF\xBF\xBD.ogg")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::write_fake_program(dir.path(), "dialog", {.argv_to = dir / "args", .prints = c.out, .status = c.status});
    const DialogRun run = run_dialog_program({(dir / "dialog").string(), "--x"});
    EXPECT_EQ(run.outcome, c.outcome);
    EXPECT_EQ(run.path, c.path);
  }
  test::TempDir empty;
  EXPECT_EQ(run_dialog_program({(empty / "missing").string()}).outcome, DialogRun::Outcome::not_started);
}

TEST(FilePicker, KdialogAnswerIsFinalEvenWhenEmpty) {
  // No portal is reachable here either way; what matters is that a cancelled
  // or empty kdialog ends the pick without hanging or trying anything else.
  for (int status : {0, 1}) {
    test::TempDir dir;
    test::write_fake_program(dir.path(), "kdialog", {.argv_to = dir / "args", .status = status});
    test::ScopedEnv path("PATH", dir.path().string());
    test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
    EXPECT_EQ(pick_file("t", "f", "n", {"png"}), std::nullopt);
    EXPECT_EQ(test::read_lines(dir / "args").size(), 5u);
  }
}

TEST(FilePicker, ADialogThatNeverAnswersEndsAtTheTimeOutAboveOurWindow) {
  test::TempDir dir;
  // Records its arguments, then waits for a user who never comes.
  test::write_script(dir.path(), "kdialog",
                     "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + (dir / "args").string() + "'; done\nexec sleep 30\n");
  test::ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
  set_dialog_parent(0x3a00007);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(pick_file("t", "f", "n", {"png"}, std::chrono::milliseconds(300)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  set_dialog_parent(std::nullopt);
  EXPECT_EQ(test::read_lines(dir / "args"),
            (std::vector<std::string>{"--attach", "60817415", "--title", "t", "--getopenfilename", ".", "f"}));
  EXPECT_EQ(run_dialog_program({"kdialog"}, std::chrono::milliseconds(100)).outcome, DialogRun::Outcome::timed_out);
  EXPECT_EQ(portal_parent_window(0x3a00007), "x11:3a00007");
  EXPECT_EQ(portal_parent_window(std::nullopt), "");
}

TEST(FilePicker, NoKdialogAndNoPortalGivesNoPath) {
  test::TempDir dir;
  test::ScopedEnv path("PATH", dir.path().string());
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
  EXPECT_EQ(pick_file("Select Custom Font", "Fonts (*.ttf *.otf)", "Fonts", {"ttf", "otf"}), std::nullopt);
}

TEST(FilePicker, PortalPieces) {
  EXPECT_EQ(portal_request_path(":1.42", "tok_1"), "/org/freedesktop/portal/desktop/request/1_42/tok_1");
  EXPECT_EQ(portal_glob_patterns({"ttf", "otf"}), (std::vector<std::string>{"*.ttf", "*.TTF", "*.otf", "*.OTF"}));

  struct Case {
    const char* uri;
    std::optional<fs::path> path;
  };
  const Case cases[] = {
      {"file:///home/u/My%20Font.ttf", fs::path("/home/u/My Font.ttf")},
      {"file://localhost/tmp/a%C3%A9.png", fs::path("/tmp/a\xC3\xA9.png")},
      {"file://otherhost/tmp/a.png", std::nullopt},
      {"https://example.org/a.png", std::nullopt},
      {"file:///tmp/bad%2", std::nullopt},
      {"file:///tmp/nul%00x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(path_from_file_uri(c.uri), c.path) << c.uri;
}

}  // namespace
}  // namespace kv::platform
