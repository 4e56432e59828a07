#include "engine/timing/clock.h"

#include <cpuid.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace kv::engine {

namespace {

bool probe_rdtscp() noexcept {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // __get_cpuid checks the highest extended leaf first and fails when 0x80000001 is absent.
  if (__get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (edx & (1u << 27)) != 0;
}

}  // namespace

std::uint64_t now_ns() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

bool has_rdtscp() noexcept {
  // The local static runs the CPUID probe on the first call and keeps the answer; the language
  // makes that initialization thread-safe.
  static const bool present = probe_rdtscp();
  return present;
}

std::uint64_t read_tsc() noexcept {
  std::uint32_t lo = 0, hi = 0;
  if (has_rdtscp()) {
    std::uint32_t aux = 0;
    // rdtscp also overwrites ecx, so aux is named as an output although its value is dropped;
    // otherwise the compiler could keep a live value in that register.
    asm volatile("rdtscp" : "=a"(lo), "=d"(hi), "=c"(aux));
  } else {
    // rdtscp would fault with an illegal instruction on these processors.
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
  }
  return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

void sleep_for(std::uint64_t duration_ns) noexcept {
  timespec request{};
  request.tv_sec = static_cast<time_t>(duration_ns / 1'000'000'000ull);
  request.tv_nsec = static_cast<long>(duration_ns % 1'000'000'000ull);
  timespec remain{};
  for (;;) {
    // Flags of 0 make the request relative. The error number is the return value here, not errno.
    const int rc = clock_nanosleep(CLOCK_MONOTONIC, 0, &request, &remain);
    if (rc == 0) return;
    if (rc == EINTR) {
      // Restarting with the full request would lengthen the sleep with each signal.
      request = remain;
      continue;
    }
    // Only a malformed request can get here; nothing sensible remains to do.
    std::fprintf(stderr, "clock_nanosleep failed (errno %d)\n", rc);
    std::abort();
  }
}

std::optional<int> worker_cpu(const cpu_set_t& allowed, long online) noexcept {
  // sysconf returns -1 on failure, so an unknown processor count also ends here.
  if (online <= 1) return std::nullopt;
  // A process confined by taskset or a cgroup may not run everywhere; pinning
  // outside its set would fail, so the choice is made inside it.
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
    if (CPU_ISSET(cpu, &allowed)) return cpu;
  }
  return std::nullopt;
}

std::uint32_t realtime_setup() noexcept {
  std::uint32_t mask = 0;
  if (prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0) mask |= kRtTimerSlack;

  sched_param param{};
  param.sched_priority = 60;
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) {
    mask |= kRtFifo;
  } else if (setpriority(PRIO_PROCESS, 0, -20) == 0) {
    mask |= kRtNice;
  }

  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    if (const auto cpu = worker_cpu(allowed, sysconf(_SC_NPROCESSORS_ONLN))) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(*cpu, &set);
      if (pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0) mask |= kRtAffinity;
    }
  }

  if (mlockall(MCL_CURRENT | MCL_FUTURE) == 0) mask |= kRtMlock;
  return mask;
}

}  // namespace kv::engine
