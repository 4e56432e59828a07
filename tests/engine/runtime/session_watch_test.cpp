// When the desktop session began, as logind tells it: what the audit compares
// the libinput quirk's age with.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "engine/runtime/session_watch.h"
#include "support/eventually.h"
#include "support/standin_logind.h"
#include "support/temp_dir.h"

// Options are spelled with designated initializers; the rest keep their
// defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kv::diagnostics {
namespace {

TEST(SessionStart, ReadsTheSessionsTimestampFromLogind) {
  kv::test::TempDir dir;
  kv::test::PrivateBus bus(dir.path());
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  kv::test::StandInLogind logind(bus.address());
  ASSERT_TRUE(logind.ready());
  logind.script_.timestamp_us = 1'767'225'600'123'456ULL;

  auto start = engine::read_session_start_us({.bus_address = bus.address()});
  ASSERT_TRUE(start) << start.error();
  EXPECT_EQ(*start, 1'767'225'600'123'456ULL);

  // A program outside the session (an app scope) asks for the session by
  // name, then for logind's "auto", as the session watch does.
  logind.script_.pid_has_session = false;
  start = engine::read_session_start_us({.bus_address = bus.address(), .session_id = "c7"});
  ASSERT_TRUE(start) << start.error();
  EXPECT_EQ(*start, 1'767'225'600'123'456ULL);

  // 0 is logind's "not known".
  logind.script_.timestamp_us = 0;
  start = engine::read_session_start_us({.bus_address = bus.address()});
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error(), "logind does not know when the session began");
}

TEST(SessionStart, NoBusIsAnError) {
  kv::test::TempDir dir;
  const auto start = engine::read_session_start_us({.bus_address = "unix:path=" + (dir.path() / "none").string()});
  ASSERT_FALSE(start);
  EXPECT_TRUE(start.error().starts_with("logind not reachable: ")) << start.error();
}

std::size_t locks_handed_out(kv::test::LogindScript& script) {
  std::lock_guard lock(script.lock_mutex);
  return script.lock_ends.size();
}

// logind's delay lock on sleeping: only a watch that asks for it takes one,
// and it is let go only once the callback for PrepareForSleep has returned,
// so what the callback waits for comes before the suspend.
TEST(SessionWatchSleepLock, TakenOnlyWhenAskedAndReleasedAfterTheCallback) {
  using namespace std::chrono_literals;
  kv::test::TempDir dir;
  kv::test::PrivateBus bus(dir.path());
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  kv::test::StandInLogind logind(bus.address());
  ASSERT_TRUE(logind.ready());

  auto plain = engine::SessionWatch::start([](const engine::SessionState&) {}, {.bus_address = bus.address()});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(locks_handed_out(logind.script_), 0u) << "a watch that holds no keys delays the sleep";

  std::atomic<bool> in_callback{false};
  std::atomic<bool> let_go{false};
  auto delaying = engine::SessionWatch::start(
      [&](const engine::SessionState& s) {
        if (!s.sleeping) return;
        in_callback = true;
        while (!let_go) std::this_thread::sleep_for(1ms);
      },
      {.bus_address = bus.address(), .delay_sleep = true});
  ASSERT_TRUE(delaying) << delaying.error();
  EXPECT_EQ(locks_handed_out(logind.script_), 1u);
  EXPECT_TRUE(logind.script_.lock_held()) << "no delay lock taken";

  logind.prepare_for_sleep(true);
  ASSERT_TRUE(kv::test::eventually([&] { return in_callback.load(); }, 5s)) << "PrepareForSleep not reported";
  EXPECT_TRUE(logind.script_.lock_held()) << "the lock was let go while the callback still ran";
  let_go = true;
  EXPECT_TRUE(kv::test::eventually([&] { return !logind.script_.lock_held(); }, 5s))
      << "the lock was kept after the callback returned";
  EXPECT_EQ(locks_handed_out(logind.script_), 1u) << "the plain watch took a lock on the way";
}

}  // namespace
}  // namespace kv::diagnostics
