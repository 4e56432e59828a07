#pragma once

#include <cstdint>

#include "engine/core/engine_settings.h"

namespace kv::engine {

// Where a press fired at `now` for its grid slot `slot` puts its release and
// the channel's next grid slot. A press behind its slot gives up as much of
// its hold as it is late, keeping at least half, so the channel gets back
// onto its grid within a few presses instead of carrying a stall's delay
// into every later press. The next slot stays on the grid even when it falls
// before this press's release: a channel is pressed only after its key was
// released (FiringStep), so a slot that has passed is pressed as soon as the
// key is up. A press more than
// kCatchUpLimitNs behind is not made up: the grid restarts from it.
struct PressEdges {
  std::uint64_t release_at = 0;
  std::uint64_t next_slot = 0;  // the grid slot of the channel's next press
};
inline constexpr std::uint64_t kCatchUpLimitNs = 20'000'000;
[[nodiscard]] PressEdges place_press(std::uint64_t slot, std::uint64_t now, const SlotPlan& plan) noexcept;

}  // namespace kv::engine
