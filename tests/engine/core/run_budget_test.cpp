#include "engine/core/run_budget.h"

#include <gtest/gtest.h>

#include <memory>

#include "engine/runtime/benchmark.h"
#include "engine/runtime/engine_shared.h"
#include "engine/runtime/scheduling.h"

namespace kv::engine {
namespace {

constexpr std::uint64_t kUs = 1000;
constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kT0 = 1'000 * kMs;

RunBudget fresh(std::int64_t min_block_ns = 0) {
  RunBudget b;
  b.enabled = true;
  b.min_block_ns = min_block_ns;
  b.start(kT0);
  return b;
}

TEST(RunBudget, SpinShrinksAsTheCreditRunsOut) {
  const RunBudget b = fresh();
  struct Case {
    std::uint64_t awake_for;
    std::uint64_t allowance;
  };
  const Case cases[] = {
      {0, 200 * kUs},
      {3'700 * kUs, 200 * kUs},
      {3'900 * kUs, 100 * kUs},  // only what is left of the 4 ms
      {4 * kMs, 0},
      {9 * kMs, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(b.spin_allowance(kT0 + c.awake_for, 200 * kUs), c.allowance) << c.awake_for;
  }
}

TEST(RunBudget, BlockingEarnsFourTimesItsLengthUpToTheCap) {
  RunBudget b = fresh();
  // Ran 4 ms: spent. A 100 µs block buys 400 µs.
  b.blocked(kT0 + 4 * kMs, kT0 + 4 * kMs + 100 * kUs);
  EXPECT_EQ(b.left(kT0 + 4 * kMs + 100 * kUs), static_cast<std::int64_t>(400 * kUs));
  // A long block refills to the cap, not beyond.
  b.blocked(kT0 + 5 * kMs, kT0 + 50 * kMs);
  EXPECT_EQ(b.left(kT0 + 50 * kMs), RunBudget::kCapNs);
}

TEST(RunBudget, SpentCreditForcesABlockOfAtLeastTheMinimum) {
  const RunBudget b = fresh(150 * kUs);
  EXPECT_EQ(b.block_for(kT0 + 1 * kMs, 10 * kUs), 10 * kUs);   // credit left: the wait's own sleep
  EXPECT_EQ(b.block_for(kT0 + 5 * kMs, 10 * kUs), 150 * kUs);  // spent: at least the minimum
  EXPECT_EQ(b.block_for(kT0 + 5 * kMs, 900 * kUs), 900 * kUs);
  EXPECT_FALSE(b.must_block(kT0 + 5 * kMs));
  EXPECT_TRUE(b.must_block(kT0 + 7 * kMs));  // far past the credit with the deadline already due
  EXPECT_GE(b.forced_block_ns(), 150 * kUs);
}

TEST(RunBudget, DisabledLeavesTheWaitAlone) {
  RunBudget b;
  b.start(kT0);
  EXPECT_EQ(b.spin_allowance(kT0 + 50 * kMs, 5 * kMs), 5 * kMs);
  EXPECT_EQ(b.block_for(kT0 + 50 * kMs, 0), 0u);
  EXPECT_FALSE(b.must_block(kT0 + 50 * kMs));
}

// The raw profile at 10000/s spins through every gap (the 200 µs window is
// longer than the 100 µs period). A SCHED_FIFO worker that never blocks is
// taken off the processor by the kernel's real-time throttling for ~50 ms
// each second; with the budget it keeps the rate and never stalls that long.
TEST(RunBudget, RealTimeRawWorkerIsNotThrottled) {
  EngineSettings s;
  s.profile = 5;  // raw
  s.kps = 10000;
  s.ceiling_kps = 10000;
  s.hold_us = 0;
  s.spin_us = 200;
  s.primary_code = 33;
  s.secondary_code = 0x110;
  s.dual = true;
  s.realtime = true;
  const auto r = run_benchmark(1.6, s);
  ASSERT_TRUE(r) << r.error();
  if (r->priority.path != PriorityPath::own_fifo && r->priority.path != PriorityPath::rtkit_fifo) {
    GTEST_SKIP() << "no real-time priority here (" << describe_priority(r->priority) << "): nothing to throttle";
  }
  // Wide margins for a shared machine; throttling alone costs 5 % and 50 ms.
  EXPECT_GE(r->primary_kps, 9700.0) << "max lateness " << r->latency.max_us << " µs";
  EXPECT_LT(r->latency.max_us, 25'000.0) << "primary " << r->primary_kps << "/s";
  EXPECT_NEAR(static_cast<double>(r->presses_secondary), static_cast<double>(r->presses_primary), 1.0);
}

}  // namespace
}  // namespace kv::engine
