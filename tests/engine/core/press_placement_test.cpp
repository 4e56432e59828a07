#include "engine/core/press_placement.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace kv::engine {
namespace {

constexpr std::uint64_t kMs = 1'000'000;

// The rule that keeps a channel on its grid: a 1 ms period with 0.5 ms holds,
// and 200 presses/s with the automatic hold (3.8 ms, released the default
// 1.2 ms gap before the next slot).
TEST(PressPlacement, CatchesUpWithTheGrid) {
  constexpr std::uint64_t kUs = 1000;
  const SlotPlan fast{1000 * kUs, 500 * kUs, 1000.0};
  const SlotPlan full{5000 * kUs, 3800 * kUs, 200.0};
  const std::uint64_t slot = 10 * kMs;
  struct Case {
    const char* what;
    SlotPlan plan;
    std::uint64_t now, release_at, next_slot;
  };
  const Case cases[] = {
      {"on time", fast, slot, slot + 500 * kUs, slot + 1000 * kUs},
      {"0.2 ms late: the release stays on the grid", fast, slot + 200 * kUs, slot + 500 * kUs, slot + 1000 * kUs},
      {"0.4 ms late: half the hold is kept", fast, slot + 400 * kUs, slot + 650 * kUs, slot + 1000 * kUs},
      {"3 ms late: half the hold, the next slot stays on the grid", fast, slot + 3 * kMs, slot + 3250 * kUs,
       slot + 1000 * kUs},
      {"just inside the catch-up limit", fast, slot + kCatchUpLimitNs, slot + kCatchUpLimitNs + 250 * kUs,
       slot + 1000 * kUs},
      {"beyond the limit the grid restarts", fast, slot + 25 * kMs, slot + 25500 * kUs, slot + 26 * kMs},
      {"automatic hold, 1 ms late: released on the grid", full, slot + 1 * kMs, slot + 3800 * kUs, slot + 5000 * kUs},
      {"automatic hold, 3 ms late", full, slot + 3 * kMs, slot + 4900 * kUs, slot + 5000 * kUs},
  };
  for (const Case& c : cases) {
    const PressEdges placed = place_press(slot, c.now, c.plan);
    EXPECT_EQ(placed.release_at, c.release_at) << c.what;
    EXPECT_EQ(placed.next_slot, c.next_slot) << c.what;
  }
}

}  // namespace
}  // namespace kv::engine
