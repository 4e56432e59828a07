// The foreign-toplevel focus source against the real sway 1.7, headless:
// Wayland windows and an XWayland window, focus moved with swaymsg.

#include "engine/runtime/wlr_focus_source.h"

#include <gtest/gtest.h>

#include <ranges>

#include "support/desktop.h"

namespace kv::engine {
namespace {

using test::FocusReader;
using test::Sway;

constexpr const char* kSober = "org.vinegarhq.Sober";
constexpr const char* kOther = "org.example.Editor";

std::string focus_command(const std::string& criteria) { return "[" + criteria + "] focus"; }

class WlrFocusSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Sway::start();
    ASSERT_TRUE(s) << s.error();
    sway_ = std::move(*s);
  }
  std::unique_ptr<FocusSource> open() {
    auto source = open_wlr_foreign_toplevel(sway_->wayland_socket().string());
    EXPECT_TRUE(source) << source.error();
    return source ? std::move(*source) : nullptr;
  }
  std::unique_ptr<Sway> sway_;
};

TEST_F(WlrFocusSourceTest, FollowsEachSwitchBetweenWaylandWindows) {
  auto source = open();
  ASSERT_TRUE(source);
  EXPECT_EQ(source->kind(), FocusSourceKind::wlr_foreign_toplevel);
  FocusReader reader(*source);
  // The first dispatch tells the current focus: no window yet.
  ASSERT_TRUE(reader.pump(0));
  ASSERT_EQ(reader.reports(), (std::vector<FocusReport>{FocusReport{}})) << reader.describe();

  // A new window takes the focus on sway.
  auto sober = test::wayland_client(kSober, sway_->client_env());
  ASSERT_TRUE(reader.wait_for_app(kSober)) << reader.describe();
  auto other = test::wayland_client(kOther, sway_->client_env());
  ASSERT_TRUE(reader.wait_for_app(kOther)) << reader.describe();

  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(sway_->command(focus_command(fmt::format("app_id=\"{}\"", kSober))));
    ASSERT_TRUE(reader.wait_for_app(kSober)) << "round " << round << ": " << reader.describe();
    ASSERT_TRUE(sway_->command(focus_command(fmt::format("app_id=\"{}\"", kOther))));
    ASSERT_TRUE(reader.wait_for_app(kOther)) << "round " << round << ": " << reader.describe();
  }
  // A switch is one report, without a "no window" between the two.
  for (const auto& r : reader.reports() | std::views::drop(1)) EXPECT_TRUE(r.has_window) << reader.describe();

  // A source opened now starts from the current focus.
  auto late = open();
  ASSERT_TRUE(late);
  FocusReader late_reader(*late);
  ASSERT_TRUE(late_reader.pump(0));
  ASSERT_FALSE(late_reader.reports().empty());
  EXPECT_EQ(late_reader.reports().front().window.app_id, kOther) << late_reader.describe();

  // The focused window closes: sway gives the focus to the other one; when
  // the last closes, no window has it.
  other->end();
  ASSERT_TRUE(reader.wait_for_app(kSober)) << reader.describe();
  sober->end();
  ASSERT_TRUE(reader.wait_for_none()) << reader.describe();
}

TEST_F(WlrFocusSourceTest, ReportsAnXWaylandWindowByItsClass) {
  auto source = open();
  ASSERT_TRUE(source);
  FocusReader reader(*source);
  auto other = test::wayland_client(kOther, sway_->client_env());
  ASSERT_TRUE(reader.wait_for_app(kOther)) << reader.describe();
  test::ShownClient xterm(Sway::as_sway_user({"xterm", "-class", "sober", "-e", "sleep", "120"}), sway_->client_env());
  ASSERT_TRUE(reader.wait_for_app("sober")) << reader.describe() << "\nsway's log:\n" << sway_->log().substr(0, 3000);

  ASSERT_TRUE(sway_->command(focus_command(fmt::format("app_id=\"{}\"", kOther))));
  ASSERT_TRUE(reader.wait_for_app(kOther)) << reader.describe();
  ASSERT_TRUE(sway_->command(focus_command("class=\"sober\"")));
  ASSERT_TRUE(reader.wait_for_app("sober")) << reader.describe();
}

TEST_F(WlrFocusSourceTest, FailsWhenTheCompositorGoes) {
  auto source = open();
  ASSERT_TRUE(source);
  FocusReader reader(*source);
  ASSERT_TRUE(reader.pump(0));
  sway_->stop();
  const auto error = reader.wait_for_error();
  ASSERT_TRUE(error) << reader.describe();
  EXPECT_TRUE(error->starts_with("the Wayland connection failed")) << *error;
  // And stays failed.
  auto again = source->dispatch();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), *error);
}

TEST(WlrFocusSourceOpen, NoDisplayIsAConnectionFailure) {
  test::TempDir dir;
  auto source = open_wlr_foreign_toplevel_source((dir / "wayland-9").string());
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().failure, WlrOpenFailure::no_display);
  EXPECT_EQ(source.error().message,
            fmt::format("cannot connect to the Wayland display {}: No such file or directory", (dir / "wayland-9").string()));
}

// Weston offers no foreign-toplevel manager: the source says so, as its own
// kind of failure, so the focus watch can tell "not this desktop" from a
// broken connection.
TEST(WlrFocusSourceOpen, ACompositorWithoutTheManager) {
  test::RuntimeDir dir(::geteuid(), ::getegid());
  platform::SpawnOptions o;
  o.in = platform::Stream::Null;
  o.out = platform::Stream::Null;
  o.err = platform::Stream::Pipe;
  o.env = {{"XDG_RUNTIME_DIR", dir.path().string()}};
  auto weston = platform::spawn_process({"weston", "--backend=headless-backend.so", "--socket=kv-weston", "--no-config", "--shell=fullscreen-shell.so"}, o);
  ASSERT_TRUE(weston) << weston.error();
  test::PipeLog log(std::move(weston->stderr_fd));
  // The socket's file appears at its bind, a moment before it listens:
  // wait until a connection gets through.
  std::expected<std::unique_ptr<FocusSource>, WlrOpenError> source = std::unexpected(WlrOpenError{});
  ASSERT_TRUE(test::eventually(
      [&] {
        source = open_wlr_foreign_toplevel_source((dir.path() / "kv-weston").string());
        return source || source.error().failure != WlrOpenFailure::no_display;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(20)))
      << source.error().message << "\nweston's log:\n" << log.text();
  test::end_child(*weston);
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().failure, WlrOpenFailure::no_manager) << source.error().message;
  EXPECT_EQ(source.error().message, kNoForeignToplevelManager);
}

}  // namespace
}  // namespace kv::engine
