#pragma once

// State shared by reference count between the engine's owner, the output
// worker and the trigger watcher. The flags are atomics read without locks;
// settings and statistics each sit under their own mutex, never held together
// and held only to copy or store values.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "engine/core/engine_settings.h"
#include "engine/core/run_budget.h"
#include "engine/core/timing_stats.h"
#include "engine/runtime/scheduling.h"
#include "platform/unique_fd.h"

namespace kv::engine {

struct EngineShared {
  // Creates the wake eventfd (non-blocking, close-on-exec) unless `with_wake_fd`
  // is false; when it cannot be created the worker falls back to timed sleeps.
  explicit EngineShared(const EngineSettings& initial, bool with_wake_fd = true);
  EngineShared(const EngineShared&) = delete;
  EngineShared& operator=(const EngineShared&) = delete;

  std::mutex stats_mutex;
  TimingStats stats;

  std::mutex settings_mutex;
  EngineSettings settings;
  std::atomic<std::uint32_t> generation{1};  // bumped inside settings_mutex on every rewrite

  std::atomic<std::uint64_t> run_id{0};
  std::atomic<std::uint64_t> trigger_time{0};
  std::atomic<std::uint32_t> rt_status{0};
  // encode_priority of the worker's PriorityOutcome; 0 until its set-up is done.
  std::atomic<std::uint64_t> rt_priority{0};

  // How the worker tunes itself; written only before the worker starts.
  struct WorkerTuning {
    RealtimeOptions realtime;
    bool run_budget = true;  // keep a real-time worker's busy share within the kernel's limits
    std::int64_t min_block_ns = RunBudget::kDefaultBlockNs;
  } tuning;
  platform::UniqueFd wake_fd;  // invalid when no eventfd could be created

  std::atomic<std::uint8_t> active{0};
  std::atomic<std::uint8_t> boost{0};
  std::atomic<std::uint8_t> tap{0};
  std::atomic<std::uint8_t> shutdown{0};
  std::atomic<std::uint8_t> busy{0};
  std::atomic<std::uint8_t> t2f_pending{0};
  // Set while the desktop session is not in front or is locked: the worker
  // presses nothing (and lets go of what it holds), the watcher starts
  // nothing. `active` is kept, so a held or toggled trigger fires again once
  // the session is back.
  std::atomic<std::uint8_t> paused{0};

  // Positive errno of the press write that ended the worker (EIO for a short
  // write); 0 while the worker has not failed.
  std::atomic<int> last_output_error{0};

  // Writes the 8-byte value 1 to the eventfd, if there is one.
  void wake() const noexcept;

  // Copies the settings and their generation under the settings mutex.
  [[nodiscard]] EngineSettings copy_settings(std::uint32_t& generation_out);
  // Replaces the settings, bumps the generation under the mutex, then wakes.
  void store_settings(const EngineSettings& next);

  // Sets or clears `active`. On a change: when it becomes set, trigger_time =
  // press_time_ns (now when 0) and t2f_pending = 1; either way run_id advances
  // and the worker is woken. Returns whether `active` changed.
  bool set_active(bool on, std::uint64_t press_time_ns = 0) noexcept;

  // Sets or clears `paused`. On a change the run ends (run_id advances, so a
  // press in progress is released) and the worker is woken; a pending tap is
  // dropped. Returns whether it changed.
  bool set_paused(bool on) noexcept;

  // Tells the worker to end: shutdown set, active and tap cleared, run_id
  // advanced, worker woken. The caller then joins the worker thread.
  void request_shutdown() noexcept;
};

// Adds one press to the statistics (under stats_mutex) and consumes a pending
// trigger-to-fire measurement.
void record_press(EngineShared& shared, unsigned channel, std::uint64_t lateness_ns, std::uint64_t interval_ns,
                  std::uint64_t fire_time_ns, double rate) noexcept;

// Snapshot with nearest-rank percentiles; `reset` starts a new window.
// rt_status, busy and boost are copied from the flags.
[[nodiscard]] StatsWindow take_window(EngineShared& shared, bool reset);

}  // namespace kv::engine
