#pragma once

// One firing run as the output worker drives it, written once for the worker
// and for the replay of timed scenarios: the clock (and with it how a wait
// blocks and spins) and the output the edges go to are the only parts that
// differ. The decisions are the firing step's; this is the carrying: wait for
// the step's deadline (a settings change or the end of the run cuts the wait
// short), take the settings and boost as they are at the wake-up, hand the
// step the time, write the edges it returns at that time and record the
// presses.
//
// The output: `long press(const FiringEdge&)` returns what the write returned
// (a press counts only when the whole record was written), `void
// release(const FiringEdge&)` is not checked.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>

#include "engine/core/cadence_rng.h"
#include "engine/core/engine_settings.h"
#include "engine/core/firing_step.h"
#include "engine/core/run_budget.h"
#include "engine/linux_input/raw_syscall.h"
#include "engine/runtime/deadline_wait.h"
#include "engine/runtime/engine_shared.h"

namespace kv::engine {

inline constexpr long kPressWritten = static_cast<long>(engine::kDispatchRecordSize);

// What the worker keeps from one run to the next.
struct WorkerState {
  EngineSettings settings{};
  std::uint32_t generation = 0;
  CadenceRng rng{};
  RunBudget budget{};
};

[[nodiscard]] inline bool flag(const std::atomic<std::uint8_t>& f) noexcept {
  return f.load(std::memory_order_acquire) != 0;
}

// Takes the shared settings when their generation moved on; true when it did.
inline bool refresh_settings(EngineShared& shared, WorkerState& w) noexcept {
  if (shared.generation.load(std::memory_order_acquire) == w.generation) return false;
  w.settings = shared.copy_settings(w.generation);
  return true;
}

// Records why the worker stops (the write's errno, EIO for a short write) and
// stops it.
inline void fail_output(EngineShared& shared, long result) noexcept {
  shared.last_output_error.store(result < 0 ? static_cast<int>(-result) : EIO, std::memory_order_release);
  shared.shutdown.store(1, std::memory_order_release);
}

// The run holds: the trigger, the same run, no pause and no shutdown.
[[nodiscard]] inline bool run_goes_on(const EngineShared& shared, std::uint64_t run) noexcept {
  return flag(shared.active) && !flag(shared.paused) && shared.run_id.load(std::memory_order_acquire) == run &&
         !flag(shared.shutdown);
}

// Writes the step's edges, fired at `now`, and records the presses. A press
// that cannot be written stops the worker: the step says what is still to be
// let go, that is written, and false comes back.
template <class Output>
bool write_edges(EngineShared& shared, const Output& out, FiringStep& step, const FiringOutput& edges,
                 std::uint64_t now) noexcept {
  for (std::uint8_t i = 0; i < edges.count; ++i) {
    const FiringEdge& e = edges.edges[i];
    if (!e.press) {
      out.release(e);
      continue;
    }
    const long written = out.press(e);
    if (written == kPressWritten) {
      record_press(shared, e.channel, e.lateness_ns, e.interval_ns, now, e.rate);
      continue;
    }
    fail_output(shared, written);
    const FiringOutput rest = step.press_failed(edges, i);
    for (std::uint8_t j = 0; j < rest.count; ++j) out.release(rest.edges[j]);
    return false;
  }
  return true;
}

// A firing run, from the worker seeing `active` to the last key let go.
template <class Clock, class Output>
void firing_run(EngineShared& shared, Clock& clock, const Output& out, WorkerState& w) noexcept {
  constexpr std::uint64_t kUs = 1000;
  shared.tap.store(0, std::memory_order_release);
  shared.busy.store(1, std::memory_order_release);
  const std::uint64_t run = shared.run_id.load(std::memory_order_acquire);
  FiringStep step;
  std::uint64_t now = clock.now();
  FiringOutput edges = step.start(w.settings, w.rng, now, flag(shared.boost));
  // write_edges() sends the start's press before the run is looked at again.
  if (flag(shared.shutdown)) return;

  while (write_edges(shared, out, step, edges, now) && !edges.done) {
    WaitResult waited = WaitResult::aborted;
    if (run_goes_on(shared, run)) {
      const std::uint64_t spin_ns =
          static_cast<std::uint64_t>(std::clamp<std::uint32_t>(w.settings.spin_us, 50, 5000)) * kUs;
      waited = wait_for_slot(clock, shared, edges.deadline, spin_ns, run, w.generation, &w.budget);
    }
    const bool changed = refresh_settings(shared, w);
    now = clock.now();
    edges = step.advance(
        w.settings, w.rng,
        FiringInput{now, waited != WaitResult::aborted && run_goes_on(shared, run), flag(shared.boost), changed});
  }
  shared.busy.store(0, std::memory_order_release);
}

}  // namespace kv::engine
