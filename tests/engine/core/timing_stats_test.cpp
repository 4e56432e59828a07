#include <cstdint>

#include <gtest/gtest.h>

#include "engine/runtime/engine_shared.h"

namespace kv::engine {
namespace {


TEST(TimingStats, RingKeepsTheLatest4096Samples) {
  EngineShared shared(EngineSettings{}, false);
  for (std::uint64_t i = 1; i <= 5000; ++i) record_press(shared, 0, i, 1'000'000, 0, 100.0);
  EXPECT_EQ(shared.stats.count, 4096u);
  const StatsWindow w = take_window(shared, false);
  EXPECT_EQ(w.presses_primary, 5000u);
  EXPECT_EQ(w.presses_total, 5000u);
  // Samples 905..5000 remain; nearest rank k = ceil(4096 p) - 1.
  EXPECT_DOUBLE_EQ(w.latency.p50_us, (905 + 2047) / 1000.0);
  EXPECT_DOUBLE_EQ(w.latency.p95_us, (905 + 3891) / 1000.0);
  EXPECT_DOUBLE_EQ(w.latency.p99_us, (905 + 4055) / 1000.0);
  EXPECT_DOUBLE_EQ(w.latency.max_us, 5.0);
}

TEST(TimingStats, NearestRankPercentilesOfOneToHundredMicroseconds) {
  EngineShared shared(EngineSettings{}, false);
  // Recorded out of order: the window sorts.
  for (std::uint64_t i = 100; i >= 1; --i) record_press(shared, i % 2, i * 1000, 1'000'000'000, 0, 50.0);
  const StatsWindow w = take_window(shared, true);
  EXPECT_DOUBLE_EQ(w.latency.p50_us, 50.0);
  EXPECT_DOUBLE_EQ(w.latency.p95_us, 95.0);
  EXPECT_DOUBLE_EQ(w.latency.p99_us, 99.0);
  EXPECT_DOUBLE_EQ(w.latency.max_us, 100.0);
  EXPECT_EQ(w.presses_primary, 50u);
  EXPECT_EQ(w.presses_secondary, 50u);
  EXPECT_DOUBLE_EQ(w.last_rate, 50.0);

  const StatsWindow empty = take_window(shared, false);
  EXPECT_EQ(empty.presses_total, 0u);
  EXPECT_EQ(empty.latency.p50_us, 0.0);
  EXPECT_EQ(empty.latency.max_us, 0.0);
  EXPECT_DOUBLE_EQ(empty.last_rate, 50.0) << "the rate survives a reset";
}

TEST(TimingStats, MissedOnlyBeyondHalfTheInterval) {
  struct Row {
    std::uint64_t lateness, interval, missed;
  };
  for (const Row r : {Row{500, 1000, 0}, Row{501, 1000, 1}, Row{500, 1001, 0}, Row{501, 1001, 1}, Row{0, 0, 0},
                      Row{1, 1, 1}}) {
    EngineShared shared(EngineSettings{}, false);
    record_press(shared, 0, r.lateness, r.interval, 0, 1.0);
    EXPECT_EQ(take_window(shared, false).missed, r.missed) << r.lateness << "/" << r.interval;
  }
}

}  // namespace
}  // namespace kv::engine
