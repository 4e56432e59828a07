// What a real-time thread of ours leaves to the rest of the system: children
// it starts are ordinary processes, its CPU time without blocking is bounded,
// and the memory lock lasts only while the worker runs.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "engine/runtime/engine_shared.h"
#include "engine/runtime/output_worker.h"
#include "engine/runtime/scheduling.h"
#include "keep_rttime.h"
#include "pipe_recorder.h"
#include "platform/process.h"

namespace kv::engine {
namespace {

using testing::KeepRtTime;

struct ForkSeen {
  bool fifo = false;        // the thread got SCHED_FIFO
  int thread_policy = -1;   // as the kernel has it, flags included
  int spawned_policy = -1;  // of a child started through the runner
  int forked_status = -1;   // exit status of a fork()ed child: 0 when SCHED_OTHER
  rlim_t rttime_soft = RLIM_INFINITY;
};

ForkSeen fork_from_realtime_thread(const std::function<RealtimeSetup()>& set_up) {
  ForkSeen seen;
  std::thread t([&] {
    const RealtimeSetup setup = set_up();
    seen.fifo = setup.priority.path == PriorityPath::own_fifo;
    seen.thread_policy = sched_getscheduler(0);
    rlimit limit{};
    if (getrlimit(RLIMIT_RTTIME, &limit) == 0) seen.rttime_soft = limit.rlim_cur;
    if (seen.fifo) {
      auto child = platform::spawn_process({"/bin/sleep", "30"});
      if (child) {
        seen.spawned_policy = sched_getscheduler(child->pid());
        child->signal(SIGKILL);
        (void)child->wait();
      }
      const pid_t pid = fork();
      if (pid == 0) _exit(sched_getscheduler(0) == SCHED_OTHER ? 0 : 1);
      int status = 0;
      if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) seen.forked_status = WEXITSTATUS(status);
    }
    realtime_release(setup);
    sched_param normal{};
    (void)pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
  });
  t.join();
  return seen;
}

TEST(RealtimeHygiene, ChildrenOfARealTimeThreadAreOrdinaryAndItsTimeIsBounded) {
  struct Case {
    const char* name;
    std::function<RealtimeSetup()> set_up;
  };
  const RealtimeOptions no_kit{false, {}};
  const Case cases[] = {
      {"worker", [&] { return realtime_setup(no_kit); }},
      {"watcher", [&] { return watcher_priority_setup(no_kit); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeepRtTime keep;
    const ForkSeen seen = fork_from_realtime_thread(c.set_up);
    if (!seen.fifo) GTEST_SKIP() << "this process may not use SCHED_FIFO (needs root or CAP_SYS_NICE)";
    EXPECT_EQ(seen.thread_policy, SCHED_FIFO | SCHED_RESET_ON_FORK);
    EXPECT_EQ(seen.spawned_policy, SCHED_OTHER) << "a child started from the thread kept its real-time policy";
    EXPECT_EQ(seen.forked_status, 0) << "a fork()ed child kept its real-time policy";
    EXPECT_LE(seen.rttime_soft, static_cast<rlim_t>(kRtTimeSoftLimitUs));
  }
}

TEST(RealtimeHygiene, SoftRtTimeLimitLowersOnlyTheSoftValue) {
  KeepRtTime keep;
  rlimit start{};
  ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &start), 0);
  rlimit open = start;
  open.rlim_cur = open.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_RTTIME, &open), 0);
  ASSERT_TRUE(limit_rttime_soft(300'000).has_value());
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &now), 0);
  EXPECT_EQ(now.rlim_cur, std::min<rlim_t>(300'000, start.rlim_max));
  EXPECT_EQ(now.rlim_max, start.rlim_max);
  // Never raised again by a larger value.
  ASSERT_TRUE(limit_rttime_soft(900'000).has_value());
  ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &now), 0);
  EXPECT_EQ(now.rlim_cur, std::min<rlim_t>(300'000, start.rlim_max));
  EXPECT_FALSE(limit_rttime_soft(0).has_value());
}

// kB of locked memory in this process (VmLck).
long locked_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmLck:")) return std::stol(line.substr(6));
  return -1;
}

TEST(RealtimeHygiene, MemoryStaysLockedOnlyWhileTheWorkerRuns) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer answers mlockall with success and locks nothing, so
  // there is no lock to see in VmLck either way.
  GTEST_SKIP() << "mlockall is a no-op under AddressSanitizer";
#endif
  EngineSettings s;
  s.profile = 5;
  s.kps = 50;
  s.ceiling_kps = 50;
  s.primary_code = 33;
  s.spin_us = 200;
  s.realtime = true;
  auto shared = std::make_shared<EngineShared>(s);
  testing::PipeRecorder keyboard;
  auto worker = start_worker(shared, engine::OutputContext(keyboard.take_write_end(), platform::UniqueFd(), false));
  ASSERT_TRUE(worker.has_value()) << worker.error();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (shared->rt_priority.load() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_NE(shared->rt_priority.load(), 0u) << "the worker did not finish its set-up within 5 s";
  if ((shared->rt_status.load() & kRtMlock) == 0) {
    worker->stop();
    GTEST_SKIP() << "this process may not lock its memory";
  }
  EXPECT_GT(locked_kb(), 0);
  worker->stop();
  EXPECT_EQ(locked_kb(), 0) << "the memory lock outlived the worker";
}

}  // namespace
}  // namespace kv::engine
