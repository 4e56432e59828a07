#include "engine/core/cadence_rng.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kv::engine {
namespace {

TEST(CadenceRng, SeedAndDraws) {
  CadenceRng rng;
  rng.phase = 0.5;
  rng.burst = {3, 4};
  seed_rng(rng, 0x1234);
  EXPECT_EQ(rng.state, 0x1234ull ^ 0x9E3779B97F4A7C15ull);
  EXPECT_EQ(rng.phase, 0.0);
  EXPECT_EQ(rng.burst[0] + rng.burst[1], 0u);
  for (int i = 0; i < 10000; ++i) {
    const double u = uniform_pm1(rng);
    ASSERT_GE(u, -1.0);
    ASSERT_LT(u, 1.0);
  }
  // The one entropy that would give the xorshift's fixed point 0.
  CadenceRng zero;
  seed_rng(zero, 0x9E3779B97F4A7C15ull);
  EXPECT_NE(zero.state, 0u);
  CadenceRng known;
  known.state = 1;
  // xorshift64* from state 1: 1 ^ (1 << 25) = 0x2000001, times the multiplier.
  EXPECT_EQ(next_u64(known), 0x2000001ull * 0x2545F4914F6CDD1Dull);
  EXPECT_EQ(known.state, 0x2000001ull);
  CadenceRng g;
  EXPECT_DOUBLE_EQ(golden_step(g), 0.6180339887498949);
  EXPECT_NEAR(golden_step(g), std::fmod(2 * 0.6180339887498949, 1.0), 1e-15);
}

}  // namespace
}  // namespace kv::engine
