#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "engine/runtime/deadline_wait.h"
#include "engine/runtime/engine_shared.h"
#include "platform/clock.h"

namespace kv::engine {

using platform::now_ns;
namespace {

constexpr std::uint64_t kMs = 1'000'000;

// Runs `action` on another thread after `delay_ms` while the test waits.
class Later {
 public:
  Later(int delay_ms, std::function<void()> action)
      : thread_([delay_ms, action = std::move(action)] {
          std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
          action();
        }) {}
  ~Later() { thread_.join(); }

 private:
  std::thread thread_;
};

struct Armed {
  explicit Armed(bool with_eventfd) : shared(EngineSettings{}, with_eventfd) {
    shared.set_active(true, 1);
    run = shared.run_id.load();
  }
  EngineShared shared;
  std::uint64_t run = 0;
};

TEST(WaitUntil, PastDeadlineReturnsAtOnce) {
  Armed a(true);
  const std::uint64_t t = now_ns();
  EXPECT_TRUE(wait_until(a.shared, t - 5 * kMs, 200'000, a.run, true));
  EXPECT_LT(now_ns() - t, 20 * kMs);
  a.shared.shutdown = 1;
  EXPECT_FALSE(wait_until(a.shared, t - 5 * kMs, 200'000, a.run, true)) << "shutdown wins even when due";
}

TEST(WaitUntil, ReachesTheDeadlineWithAndWithoutEventfd) {
  for (const bool with_eventfd : {true, false}) {
    SCOPED_TRACE(with_eventfd);
    Armed a(with_eventfd);
    const std::uint64_t start = now_ns();
    EXPECT_TRUE(wait_until(a.shared, start + 20 * kMs, 200'000, a.run, true));
    const std::uint64_t took = now_ns() - start;
    EXPECT_GE(took, 20 * kMs);
    EXPECT_LT(took, 500 * kMs);
  }
}

// Each abort source, while sleeping (2 s ahead, 200 us spin window) and while
// spinning (a window longer than the whole wait).
TEST(WaitUntil, AbortsPromptlyOnReleaseRunChangeOrShutdown) {
  struct Row {
    const char* name;
    bool with_eventfd;
    std::uint64_t spin_ns;
    std::function<void(EngineShared&)> abort;
  };
  const auto release = [](EngineShared& s) { s.set_active(false); };
  const auto new_run = [](EngineShared& s) {
    s.run_id.fetch_add(1);
    s.wake();
  };
  const auto stop = [](EngineShared& s) { s.request_shutdown(); };
  const std::uint64_t sleep_window = 200'000, spin_all = 10'000 * kMs;
  const Row rows[] = {
      {"release while sleeping on the eventfd", true, sleep_window, release},
      {"new run while sleeping on the eventfd", true, sleep_window, new_run},
      {"shutdown while sleeping on the eventfd", true, sleep_window, stop},
      {"release while sleeping in 5 ms chunks", false, sleep_window, release},
      {"release while spinning", true, spin_all, [](EngineShared& s) { s.active = 0; }},
      {"new run while spinning", true, spin_all, [](EngineShared& s) { s.run_id.fetch_add(1); }},
      {"shutdown while spinning", false, spin_all, [](EngineShared& s) { s.shutdown = 1; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Armed a(row.with_eventfd);
    const std::uint64_t start = now_ns();
    bool reached = true;
    {
      Later later(30, [&] { row.abort(a.shared); });
      reached = wait_until(a.shared, start + 2000 * kMs, row.spin_ns, a.run, true);
    }
    EXPECT_FALSE(reached);
    EXPECT_LT(now_ns() - start, 600 * kMs);
  }
}

TEST(WaitUntil, TapStyleWaitIgnoresTheTrigger) {
  Armed a(true);
  const std::uint64_t start = now_ns();
  bool reached = false;
  {
    Later later(10, [&] { a.shared.set_active(false); });
    reached = wait_until(a.shared, start + 60 * kMs, 200'000, a.run, false);
  }
  EXPECT_TRUE(reached);
  EXPECT_GE(now_ns() - start, 60 * kMs);

  const std::uint64_t again = now_ns();
  {
    Later later(20, [&] { a.shared.request_shutdown(); });
    reached = wait_until(a.shared, again + 2000 * kMs, 200'000, a.run, false);
  }
  EXPECT_FALSE(reached);
  EXPECT_LT(now_ns() - again, 600 * kMs);
}

TEST(WaitForSlot, ReturnsOnASettingsChange) {
  Armed a(true);
  std::uint32_t generation = 0;
  (void)a.shared.copy_settings(generation);
  const std::uint64_t start = now_ns();
  WaitResult result = WaitResult::reached;
  {
    Later later(20, [&] { a.shared.store_settings(EngineSettings{}); });
    result = wait_for_slot(a.shared, start + 2000 * kMs, 200'000, a.run, generation);
  }
  EXPECT_EQ(result, WaitResult::settings_changed);
  EXPECT_LT(now_ns() - start, 600 * kMs);
  EXPECT_EQ(wait_for_slot(a.shared, start, 200'000, a.run, generation), WaitResult::settings_changed);
  EXPECT_EQ(wait_for_slot(a.shared, start, 200'000, a.run, a.shared.generation.load()), WaitResult::reached);
}

}  // namespace
}  // namespace kv::engine
