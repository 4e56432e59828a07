#include "engine/core/press_placement.h"

#include <algorithm>

namespace kv::engine {

PressEdges place_press(std::uint64_t slot, std::uint64_t now, const SlotPlan& plan) noexcept {
  std::uint64_t behind = now > slot ? now - slot : 0;
  if (behind > kCatchUpLimitNs) {
    slot = now;
    behind = 0;
  }
  return {now + plan.hold_ns - std::min(behind, plan.hold_ns / 2), slot + plan.interval_ns};
}

}  // namespace kv::engine
