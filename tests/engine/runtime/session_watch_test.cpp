// When the desktop session began, as logind tells it: what the audit compares
// the libinput quirk's age with.
#include <gtest/gtest.h>

#include "engine/runtime/session_watch.h"
#include "support/standin_logind.h"
#include "support/temp_dir.h"

// Options are spelled with designated initializers; the rest keep their
// defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kv::diag {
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

}  // namespace
}  // namespace kv::diag
