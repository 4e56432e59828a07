#pragma once

// The decisions of a firing run, without a clock, a thread or a device: which
// channel presses or releases next and when, how a live change of the
// settings or of boost re-plans the run, and what is let go when it ends. The
// output worker reads the clock, waits for the deadline the step gives it and
// writes the edges the step hands back; a test replays timed events through
// the same step.
//
// Two channels on drift-free grids: the primary fires at the run's start, the
// secondary (dual, or while boost is held) half a period behind it. A channel
// presses only after releasing, and a held key is released with the code it
// was pressed with, so a rebinding takes effect from the channel's next press.

#include <array>
#include <cstdint>

#include "engine/core/cadence_rng.h"
#include "engine/core/engine_settings.h"

namespace kv::engine {

// What the worker saw when its wait for the deadline ended.
struct FiringInput {
  std::uint64_t now = 0;
  // The run goes on: the trigger still holds it and nothing stopped the engine
  // (no release, emergency stop, pause or shutdown). False ends the run.
  bool trigger = true;
  bool boost = false;
  // The settings were rewritten since the step last saw them.
  bool settings_changed = false;
};

// One edge to write now.
struct FiringEdge {
  std::uint16_t code = 0;
  std::uint8_t channel = 0;  // 0 primary, 1 secondary
  bool press = false;
  // For a press, what the statistics record.
  std::uint64_t lateness_ns = 0;
  std::uint64_t interval_ns = 0;
  double rate = 0.0;
};

struct FiringOutput {
  std::array<FiringEdge, 2> edges{};  // written in this order
  std::uint8_t count = 0;
  // The run is over; `edges` let go of every key still held.
  bool done = false;
  // Otherwise the next edge: its channel, whether it presses, and when.
  std::uint8_t next_channel = 0;
  bool next_press = false;
  std::uint64_t deadline = 0;
};

class FiringStep {
 public:
  // A run starting at `now`. Clears the ping-wave burst counters (the phase
  // carries on from run to run).
  [[nodiscard]] FiringOutput start(const EngineSettings& settings, CadenceRng& rng, std::uint64_t now,
                                   bool boost) noexcept;

  // One turn after the wait for the last deadline ended, however it ended:
  // the due edge, if its deadline has come, then the live changes, then the
  // next deadline. `settings` are the ones in force now.
  [[nodiscard]] FiringOutput advance(const EngineSettings& settings, CadenceRng& rng, const FiringInput& in) noexcept;

  // The press `out.edges[index]` (handed out by the last start or advance)
  // could not be written: that key is not down. Ends the run; the edges that
  // come back are what is still to be written, in order: the releases of the
  // other channel that followed the press in `out`, then every key still
  // held. The edges of `out` after `index` are not written.
  [[nodiscard]] FiringOutput press_failed(const FiringOutput& out, unsigned index) noexcept;

 private:
  struct Channel {
    std::uint16_t code = 0;
    bool down = false;
    std::uint64_t next_event = 0;  // the channel's next edge
    std::uint64_t press_at = 0;    // its next grid slot
  };

  void release(Channel& c, unsigned index, FiringOutput& out) noexcept;
  void fire(const EngineSettings& settings, CadenceRng& rng, std::uint64_t now, FiringOutput& out) noexcept;
  void follow(const EngineSettings& settings, CadenceRng& rng, const FiringInput& in, FiringOutput& out) noexcept;
  FiringOutput finish(FiringOutput out) noexcept;

  std::array<Channel, 2> ch_{};
  std::uint64_t t0_ = 0;
  std::uint64_t interval_ns_ = 0;  // the primary's period as last planned
  bool secondary_on_ = false;
  bool boost_ = false;  // as seen when the pending edge was chosen
  unsigned pending_ = 0;
};

}  // namespace kv::engine
