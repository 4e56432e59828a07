#include "engine/core/firing_step.h"

#include <algorithm>

#include "engine/core/press_placement.h"

namespace kv::engine {

namespace {
constexpr std::uint64_t kPullIn = 20'000;  // ns: a re-planned press fires this soon after a live change
}  // namespace

FiringOutput FiringStep::start(const EngineSettings& settings, CadenceRng& rng, std::uint64_t now,
                               bool boost) noexcept {
  t0_ = now;
  rng.burst = {0, 0};
  ch_ = {};
  ch_[0].code = settings.primary_code;
  ch_[1].code = settings.secondary_code;
  interval_ns_ = next_slot(settings, rng, 0, boost, 0, false).interval_ns;
  ch_[0].next_event = ch_[0].press_at = now;
  ch_[1].next_event = ch_[1].press_at = now + interval_ns_ / 2;
  secondary_on_ = settings.secondary_code != 0 && (boost || settings.dual);
  FiringOutput out;
  follow(settings, rng, FiringInput{now, true, boost, false}, out);
  return out;
}

FiringOutput FiringStep::advance(const EngineSettings& settings, CadenceRng& rng, const FiringInput& in) noexcept {
  FiringOutput out;
  if (!in.trigger) return finish(out);
  if (in.now >= ch_[pending_].next_event) fire(settings, rng, in.now, out);
  follow(settings, rng, in, out);
  return out;
}

FiringOutput FiringStep::press_failed(const FiringOutput& out, unsigned index) noexcept {
  FiringOutput rest;
  if (index >= out.count) return finish(rest);
  const unsigned failed = out.edges[index].channel & 1u;
  ch_[failed].down = false;
  // The step already counts those keys as let go; only the write is missing.
  for (unsigned j = index + 1; j < out.count; ++j) {
    if (out.edges[j].channel != failed && !out.edges[j].press) rest.edges[rest.count++] = out.edges[j];
  }
  return finish(rest);
}

void FiringStep::release(Channel& c, unsigned index, FiringOutput& out) noexcept {
  if (!c.down) return;
  out.edges[out.count++] = FiringEdge{c.code, static_cast<std::uint8_t>(index), false, 0, 0, 0.0};
  c.down = false;
}

FiringOutput FiringStep::finish(FiringOutput out) noexcept {
  release(ch_[0], 0, out);
  release(ch_[1], 1, out);
  out.done = true;
  return out;
}

void FiringStep::fire(const EngineSettings& settings, CadenceRng& rng, std::uint64_t now, FiringOutput& out) noexcept {
  Channel& c = ch_[pending_];
  if (c.down) {
    release(c, pending_, out);
    c.next_event = std::max(now, c.press_at);
    return;
  }
  const SlotPlan p = next_slot(settings, rng, now - t0_, boost_, pending_, true);
  out.edges[out.count++] =
      FiringEdge{c.code, static_cast<std::uint8_t>(pending_), true, now - c.next_event, p.interval_ns, p.rate};
  c.down = true;
  const PressEdges placed = place_press(c.press_at, now, p);
  c.next_event = placed.release_at;
  c.press_at = placed.next_slot;
}

void FiringStep::follow(const EngineSettings& settings, CadenceRng& rng, const FiringInput& in,
                        FiringOutput& out) noexcept {
  const std::uint64_t now = in.now;
  if (in.settings_changed) {
    interval_ns_ = next_slot(settings, rng, now - t0_, in.boost, 0, false).interval_ns;
    // A shorter new period takes effect at once instead of after the old gap.
    if (!ch_[0].down && ch_[0].next_event > now + interval_ns_) ch_[0].next_event = ch_[0].press_at = now + kPullIn;
    if (secondary_on_ && !ch_[1].down && ch_[1].next_event > now + interval_ns_) {
      ch_[1].next_event = ch_[1].press_at = now + interval_ns_ / 2;
    }
  }

  if (in.boost || settings.dual) {
    if (settings.secondary_code != 0 && !secondary_on_) {
      ch_[1].code = settings.secondary_code;
      const SlotPlan plan1 = next_slot(settings, rng, now - t0_, in.boost, 1, false);
      ch_[1].next_event = ch_[1].press_at = now + plan1.interval_ns / 2;
      secondary_on_ = true;
    } else if (settings.secondary_code == 0 && secondary_on_) {
      release(ch_[1], 1, out);
      secondary_on_ = false;
    }
  } else if (secondary_on_) {
    release(ch_[1], 1, out);
    secondary_on_ = false;
  }
  // A held key keeps its code until released, so the release matches the
  // press; a rebinding takes effect from the channel's next press.
  if (secondary_on_ && !ch_[1].down) ch_[1].code = settings.secondary_code;
  if (!ch_[0].down) ch_[0].code = settings.primary_code;

  boost_ = in.boost;
  pending_ = (secondary_on_ && ch_[1].next_event < ch_[0].next_event) ? 1u : 0u;
  out.next_channel = static_cast<std::uint8_t>(pending_);
  out.next_press = !ch_[pending_].down;
  out.deadline = ch_[pending_].next_event;
}

}  // namespace kv::engine
