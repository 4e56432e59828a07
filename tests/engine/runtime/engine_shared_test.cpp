#include "engine/runtime/engine_shared.h"

#include <gtest/gtest.h>

namespace kv::engine {
namespace {

TEST(TimingStats, TriggerToFireIsTakenOncePerTrigger) {
  EngineShared shared(EngineSettings{}, false);
  shared.trigger_time = 1'000'000;
  shared.t2f_pending = 1;
  record_press(shared, 0, 0, 1000, 1'050'000, 1.0);
  record_press(shared, 0, 0, 1000, 9'000'000, 1.0);  // no trigger pending: unchanged
  StatsWindow w = take_window(shared, true);
  EXPECT_DOUBLE_EQ(w.latency.t2f_us, 50.0);
  EXPECT_DOUBLE_EQ(w.latency.t2f_min_us, 50.0);
  EXPECT_EQ(shared.t2f_pending.load(), 0);

  shared.trigger_time = 2'000'000;
  shared.t2f_pending = 1;
  record_press(shared, 0, 0, 1000, 2'080'000, 1.0);
  w = take_window(shared, true);
  EXPECT_DOUBLE_EQ(w.latency.t2f_us, 80.0);
  EXPECT_DOUBLE_EQ(w.latency.t2f_min_us, 50.0) << "the minimum survives windows";

  // A trigger stamped after the press, or none at all, yields no sample but is consumed.
  shared.trigger_time = 5'000'000;
  shared.t2f_pending = 1;
  record_press(shared, 0, 0, 1000, 4'000'000, 1.0);
  shared.trigger_time = 0;
  shared.t2f_pending = 1;
  record_press(shared, 0, 0, 1000, 4'000'000, 1.0);
  w = take_window(shared, false);
  EXPECT_DOUBLE_EQ(w.latency.t2f_us, 80.0);
  EXPECT_EQ(shared.t2f_pending.load(), 0);
}

TEST(TimingStats, WindowCarriesTheSharedFlags) {
  EngineShared shared(EngineSettings{}, false);
  shared.rt_status = 9;
  shared.busy = 1;
  shared.boost = 1;
  const StatsWindow w = take_window(shared, false);
  EXPECT_EQ(w.rt_status, 9u);
  EXPECT_TRUE(w.busy);
  EXPECT_TRUE(w.boost);
}

}  // namespace
}  // namespace kv::engine
