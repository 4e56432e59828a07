#include "engine/runtime/scheduling.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/runtime/realtime_kit.h"
#include "platform/files.h"

namespace kv::engine {

std::optional<int> worker_cpu(const cpu_set_t& allowed, long online) noexcept {
  if (online <= 1) return std::nullopt;
  // A process confined by taskset or a cgroup may not run everywhere; pinning
  // outside its set would fail, so the choice is made inside it.
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
    if (CPU_ISSET(cpu, &allowed)) return cpu;
  }
  return std::nullopt;
}

std::uint64_t encode_priority(const PriorityOutcome& o) noexcept {
  return static_cast<std::uint64_t>(o.path) | (static_cast<std::uint64_t>(o.rtkit_reached ? 1 : 0) << 8) |
         (static_cast<std::uint64_t>(static_cast<std::uint32_t>(o.value)) << 32);
}

PriorityOutcome decode_priority(std::uint64_t word) noexcept {
  PriorityOutcome o;
  const auto path = static_cast<std::uint8_t>(word & 0xff);
  o.path = path <= static_cast<std::uint8_t>(PriorityPath::not_requested) ? static_cast<PriorityPath>(path)
                                                                          : PriorityPath::pending;
  o.rtkit_reached = ((word >> 8) & 1) != 0;
  o.value = static_cast<std::int32_t>(static_cast<std::uint32_t>(word >> 32));
  return o;
}

std::string describe_priority(const PriorityOutcome& o) {
  switch (o.path) {
    case PriorityPath::pending:
      return "priority not set up yet";
    case PriorityPath::own_fifo:
      return fmt::format("SCHED_FIFO {} set by the program", o.value);
    case PriorityPath::own_nice:
      return fmt::format("nice {} set by the program (real-time refused)", o.value);
    case PriorityPath::rtkit_fifo:
      return fmt::format("SCHED_FIFO {} granted by RealtimeKit", o.value);
    case PriorityPath::rtkit_nice:
      return fmt::format("nice {} granted by RealtimeKit (real-time refused)", o.value);
    case PriorityPath::normal:
      return o.rtkit_reached ? "normal priority (refused by the system and by RealtimeKit)"
                             : "normal priority (refused by the system; RealtimeKit not on the system bus)";
    case PriorityPath::not_requested:
      return "normal priority (not requested)";
  }
  return "normal priority";
}

namespace {

// SCHED_FIFO is what RealtimeKit sets, with SCHED_RESET_ON_FORK beside it.
bool thread_is_fifo(int& priority) noexcept {
  int policy = 0;
  sched_param param{};
  if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) return false;
  priority = param.sched_priority;
  return (policy & ~SCHED_RESET_ON_FORK) == SCHED_FIFO;
}

// Keeps a real-time thread's privilege its own and bounded: whatever it
// starts (ffmpeg, flatpak) begins as an ordinary process, and a thread that
// spins without ever blocking is stopped by SIGXCPU instead of holding its
// processor for good. RealtimeKit sets SCHED_RESET_ON_FORK itself; setting
// it again at the same priority is allowed without privilege.
void contain_realtime() noexcept {
  int policy = 0;
  sched_param param{};
  if (pthread_getschedparam(pthread_self(), &policy, &param) == 0 && (policy & SCHED_RESET_ON_FORK) == 0)
    (void)pthread_setschedparam(pthread_self(), policy | SCHED_RESET_ON_FORK, &param);
  (void)limit_rttime_soft(kRtTimeSoftLimitUs);
}

// RealtimeKit's part: real-time first; a raised priority only when the
// system refused nice -20 as well. Leaves the outcome and the mask bits.
void ask_realtime_kit(const RealtimeOptions& options, RealtimeSetup& out) {
  auto kit = RealtimeKit::connect(options.realtime_kit_address);
  if (!kit) {
    out.realtime_kit_error = kit.error();
    return;
  }
  auto limits = kit->limits();
  if (!limits) {
    out.realtime_kit_error = limits.error();
    return;
  }
  out.priority.rtkit_reached = true;
  const pid_t tid = gettid();
  std::string refusal;
  if (limits->max_realtime_priority > 0) {
    if (auto capped = cap_rttime(limits->rttime_usec_max); !capped) {
      refusal = capped.error();
    } else if (auto granted = kit->make_thread_realtime(tid, static_cast<std::uint32_t>(limits->max_realtime_priority));
               !granted) {
      refusal = granted.error();
    } else if (int priority = 0; thread_is_fifo(priority)) {
      contain_realtime();
      out.mask |= kRtFifo;
      out.priority.path = PriorityPath::rtkit_fifo;
      out.priority.value = priority;
      return;
    } else {
      refusal = "RealtimeKit answered, but the thread is not SCHED_FIFO";
    }
  } else {
    refusal = "RealtimeKit allows no real-time priority";
  }
  if ((out.mask & kRtNice) != 0) {
    out.realtime_kit_error = refusal;
    return;
  }
  if (auto raised = kit->make_thread_high_priority(tid, limits->min_nice_level); !raised) {
    out.realtime_kit_error = refusal + "; " + raised.error();
    return;
  }
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, 0);
  if (errno != 0 || nice > 0 || (nice == 0 && limits->min_nice_level < 0)) {
    out.realtime_kit_error = refusal + "; RealtimeKit answered, but the priority is unchanged";
    return;
  }
  out.mask |= kRtNice;
  out.priority.path = PriorityPath::rtkit_nice;
  out.priority.value = nice;
  out.realtime_kit_error = refusal;
}

}  // namespace

RealtimeSetup raise_thread_priority(const RealtimeOptions& options, int fifo_priority) {
  RealtimeSetup out;
  sched_param param{};
  param.sched_priority = fifo_priority;
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0) {
    contain_realtime();
    out.mask |= kRtFifo;
    out.priority = {PriorityPath::own_fifo, fifo_priority, false};
    return out;
  }
  if (setpriority(PRIO_PROCESS, 0, -20) == 0) {
    out.mask |= kRtNice;
    out.priority = {PriorityPath::own_nice, -20, false};
  }
  // A desktop user gets neither; RealtimeKit is how audio servers get theirs.
  if (options.ask_realtime_kit) ask_realtime_kit(options, out);
  if (out.priority.path == PriorityPath::pending) out.priority.path = PriorityPath::normal;
  return out;
}

bool pin_to_worker_cpu() noexcept {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return false;
  const auto cpu = worker_cpu(allowed, sysconf(_SC_NPROCESSORS_ONLN));
  if (!cpu) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(*cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

RealtimeSetup watcher_priority_setup(const RealtimeOptions& options) {
  RealtimeSetup out = raise_thread_priority(options, 61);
  const bool fifo = out.priority.path == PriorityPath::own_fifo || out.priority.path == PriorityPath::rtkit_fifo;
  if (fifo && pin_to_worker_cpu()) out.mask |= kRtAffinity;
  return out;
}

RealtimeSetup realtime_setup(const RealtimeOptions& options) {
  RealtimeSetup out = raise_thread_priority(options);
  if (prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0) out.mask |= kRtTimerSlack;

  if (pin_to_worker_cpu()) out.mask |= kRtAffinity;

  if (mlockall(MCL_CURRENT | MCL_FUTURE) == 0) out.mask |= kRtMlock;
  return out;
}

void realtime_release(const RealtimeSetup& setup) noexcept {
  if ((setup.mask & kRtMlock) != 0) (void)munlockall();
}

std::expected<void, std::string> limit_rttime_soft(std::int64_t usec) {
  if (usec <= 0) return std::unexpected("RLIMIT_RTTIME: no limit to set");
  rlimit current{};
  if (getrlimit(RLIMIT_RTTIME, &current) != 0)
    return std::unexpected(fmt::format("RLIMIT_RTTIME: {}", platform::last_error().message()));
  const auto wanted = std::min(static_cast<rlim_t>(usec), current.rlim_max);
  if (current.rlim_cur != RLIM_INFINITY && current.rlim_cur <= wanted) return {};
  rlimit next = current;
  next.rlim_cur = wanted;
  if (setrlimit(RLIMIT_RTTIME, &next) != 0)
    return std::unexpected(fmt::format("RLIMIT_RTTIME: {}", platform::last_error().message()));
  return {};
}

}  // namespace kv::engine
