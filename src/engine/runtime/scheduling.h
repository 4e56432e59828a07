#pragma once

// How the engine's threads are scheduled: the worker's processor, its
// priority (its own SCHED_FIFO or nice value, else RealtimeKit's), the bound on
// its real-time processor time, its timer slack and the memory lock.

#include <sched.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace kv::engine {

// Bits of the realtime_setup mask.
inline constexpr std::uint32_t kRtTimerSlack = 1;
inline constexpr std::uint32_t kRtFifo = 2;
inline constexpr std::uint32_t kRtNice = 4;
inline constexpr std::uint32_t kRtAffinity = 8;
inline constexpr std::uint32_t kRtMlock = 16;

// The processor the worker pins itself to: the highest-numbered one the
// process may run on (`allowed`, from sched_getaffinity). None when fewer than
// two processors are online or the set names none; processors beyond the
// 1024-entry set cannot be named and are never chosen.
[[nodiscard]] std::optional<int> worker_cpu(const cpu_set_t& allowed, long online) noexcept;

// Pins the calling thread to worker_cpu; false when there is none or the
// affinity could not be set.
bool pin_to_worker_cpu() noexcept;

// Where the worker's priority came from.
enum class PriorityPath : std::uint8_t {
  pending = 0,    // the worker has not finished its set-up yet
  own_fifo,       // pthread_setschedparam: SCHED_FIFO 60
  own_nice,       // setpriority: nice -20
  rtkit_fifo,     // RealtimeKit granted SCHED_FIFO
  rtkit_nice,     // RealtimeKit granted a raised priority
  normal,         // nothing was granted
  not_requested,  // the settings asked for no tuning
};

struct PriorityOutcome {
  PriorityPath path = PriorityPath::pending;
  std::int32_t value = 0;      // the SCHED_FIFO priority, or the nice value
  bool rtkit_reached = false;  // RealtimeKit answered (and refused) rather than being absent
  bool operator==(const PriorityOutcome&) const = default;
};

// One word for the engine's shared state; 0 is `pending`.
[[nodiscard]] std::uint64_t encode_priority(const PriorityOutcome& outcome) noexcept;
[[nodiscard]] PriorityOutcome decode_priority(std::uint64_t word) noexcept;

// The user-facing account of the outcome, e.g. "SCHED_FIFO 20 granted by
// RealtimeKit" or "normal priority (no real-time or raised priority allowed;
// RealtimeKit not on the system bus)".
[[nodiscard]] std::string describe_priority(const PriorityOutcome& outcome);

struct RealtimeOptions {
  bool ask_realtime_kit = true;
  std::string realtime_kit_address;  // empty: the system bus
};

struct RealtimeSetup {
  std::uint32_t mask = 0;
  PriorityOutcome priority;
  std::string realtime_kit_error;  // why RealtimeKit gave nothing, when it was asked
};

// The real-time processor time a thread of ours may use without blocking
// before the kernel sends SIGXCPU (the soft RLIMIT_RTTIME). The worker and the
// watcher block every few milliseconds at most (the run budget, epoll).
inline constexpr std::int64_t kRtTimeSoftLimitUs = 200'000;

// Lowers the soft RLIMIT_RTTIME to `usec` (no higher than the hard limit)
// unless it is already at or below it; the hard limit is left as it is.
[[nodiscard]] std::expected<void, std::string> limit_rttime_soft(std::int64_t usec);

// Tunes the calling thread for low latency: 1 ns timer slack; SCHED_FIFO 60,
// else nice -20; when the system refuses real-time scheduling, RealtimeKit's
// SCHED_FIFO at the highest priority it allows (RLIMIT_RTTIME set as it
// requires), else its raised priority when nice -20 was refused too; pinning;
// locked memory (until realtime_release). The mask holds the bits that
// succeeded (kRtFifo and kRtNice whichever way they were obtained). Real-time
// scheduling, however obtained, comes with SCHED_RESET_ON_FORK and the soft
// RLIMIT_RTTIME above.
[[nodiscard]] RealtimeSetup realtime_setup(const RealtimeOptions& options = {});

// Undoes what realtime_setup did for the whole process (the memory lock), so
// the program's memory (the GUI's decoded media among it) is locked only
// while the worker runs.
void realtime_release(const RealtimeSetup& setup) noexcept;

// The priority part of realtime_setup alone (no pinning, no timer slack, no
// memory locking), with SCHED_FIFO `fifo_priority` as the thread's own try.
[[nodiscard]] RealtimeSetup raise_thread_priority(const RealtimeOptions& options = {}, int fifo_priority = 60);

// The trigger watcher sits between the trigger and the worker; as an ordinary
// thread it queues behind every busy one. It gets SCHED_FIFO on the worker's
// processor: a same-processor wake-up of the worker costs a few µs, a
// cross-processor one on a virtual machine up to 100. Set by the program it is
// one above the worker, so a worker spinning through every gap cannot hold it
// off; granted by RealtimeKit it shares the worker's priority, and such a
// worker holds it off at most until its run budget makes it block (a few ms).
// It blocks in epoll, so it never holds the processor for long.
[[nodiscard]] RealtimeSetup watcher_priority_setup(const RealtimeOptions& options = {});

}  // namespace kv::engine
