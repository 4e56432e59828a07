// The quit signals of the GUI and --cli: SIGTERM, SIGINT and SIGHUP reach the
// main loop through the pipe instead of ending the process. (The whole
// program under these signals: tests/vm/scenarios/safety.sh for --cli with
// real devices, tests/ui/app/quit_signals_xvfb.cpp for the window.)

#include "main/quit_signals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

namespace kv::main {
namespace {

volatile std::sig_atomic_t g_before = 0;
extern "C" void count_before(int) { g_before = g_before + 1; }

TEST(QuitSignals, EachOneWakesTheLoopAndTheProcessLivesOn) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(sig));
    struct sigaction mine {};
    mine.sa_handler = count_before;
    sigemptyset(&mine.sa_mask);
    struct sigaction saved {};
    ASSERT_EQ(::sigaction(sig, &mine, &saved), 0);
    g_before = 0;
    {
      auto quit = QuitSignals::install();
      ASSERT_TRUE(quit) << quit.error();
      EXPECT_FALSE(QuitSignals::install()) << "a second watcher in the same process";
      EXPECT_FALSE(quit->wait(0));
      ASSERT_EQ(::kill(::getpid(), sig), 0);
      EXPECT_TRUE(quit->wait(5'000'000'000));
      // It stays readable: every later look sees the request too.
      EXPECT_TRUE(quit->wait(0));
      EXPECT_EQ(g_before, 0) << "the handler from before still ran";
    }
    // Dropped, the action from before is back.
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    EXPECT_EQ(g_before, 1);
    ASSERT_EQ(::sigaction(sig, &saved, nullptr), 0);
  }
}

}  // namespace
}  // namespace kv::main
