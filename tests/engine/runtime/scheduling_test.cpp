#include <sched.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>

#include "engine/runtime/scheduling.h"

namespace kv::engine {
namespace {

cpu_set_t set_of(std::initializer_list<int> cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int c : cpus) CPU_SET(c, &set);
  return set;
}

TEST(WorkerCpu, HighestAllowedProcessor) {
  struct Case {
    std::initializer_list<int> allowed;
    long online;
    std::optional<int> expected;
  };
  const Case cases[] = {
      {{0, 1, 2, 3}, 4, 3},
      // Confined by taskset to the lower half of an 8-way machine: not 7.
      {{0, 1, 2, 3}, 8, 3},
      // A gap in the set (an offline or excluded processor in between).
      {{0, 2, 5}, 8, 5},
      // One allowed processor on a multi-processor machine: pin there.
      {{2}, 4, 2},
      // Online count below the allowed numbering (hot-unplugged low ones).
      {{6, 7}, 2, 7},
      {{0}, 1, std::nullopt},
      {{0, 1}, 0, std::nullopt},
      {{}, 4, std::nullopt},
      {{0, 1023}, 2048, 1023},
  };
  for (const Case& c : cases) {
    const cpu_set_t set = set_of(c.allowed);
    EXPECT_EQ(worker_cpu(set, c.online), c.expected) << "online " << c.online;
  }
}

TEST(WorkerCpu, ThisProcessPinsInsideItsOwnSet) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  const auto cpu = worker_cpu(allowed, 2);
  ASSERT_TRUE(cpu.has_value());
  EXPECT_TRUE(CPU_ISSET(*cpu, &allowed));
}

}  // namespace
}  // namespace kv::engine
