// SIGTERM, SIGINT and SIGHUP close the real window the way its close button
// does: the program ends with status 0, not by the signal.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstring>

#include "xvfb_support.h"

namespace kv::ui {
namespace {

using namespace kv::ui::testing;
using namespace std::chrono_literals;

TEST_F(XvfbWindow, QuitSignalsCloseTheWindowAndTheProgramExitsZero) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(sig));
    start_program();
    ASSERT_TRUE(wait_for_window()) << "no window; " << program_state();
    program_.signal(sig);
    const platform::ExitStatus st = program_.wait(60000ms);
    EXPECT_FALSE(st.timed_out) << "the window did not close";
    EXPECT_EQ(st.signal, 0) << "ended by the signal itself";
    EXPECT_EQ(st.code, 0) << program_stderr();
  }
}

}  // namespace
}  // namespace kv::ui
