#include "engine/core/trigger_step.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace kv::engine {

WatcherConfig watcher_config_from(const config::AppConfig& config, const engine::Bindings& bindings) {
  WatcherConfig w;
  w.arm_ms = config.arm_ms;
  w.trigger_code = bindings.trigger;
  w.boost_code = bindings.boost;
  w.estop_code = bindings.emergency_stop;
  w.toggle = config.mode == config::TriggerMode::toggle;
  return w;
}

namespace {

// Key maps hold the keys below this code; a binding above it cannot be read
// back.
constexpr std::uint16_t kKeyMapCodes = 768;

bool key_bit(const std::array<unsigned char, 96>& keys, std::uint16_t code) {
  return code != 0 && code < kKeyMapCodes && ((keys[code / 8] >> (code % 8)) & 1) != 0;
}

}  // namespace

TriggerStep::TriggerStep(const WatcherConfig& bound, std::uint64_t key_check_ns) noexcept
    : bound_(bound), key_check_ns_(key_check_ns) {}

void TriggerStep::release_trigger(TriggerOutput& out) noexcept {
  if (!held_) return;
  if (!bound_.toggle) {
    if (active_) {
      out.push({TriggerEvent::Kind::Trigger, false, 0});
    } else if (arm_pending_) {
      out.push({TriggerEvent::Kind::Tap, false, press_time_});
    }
    active_ = false;
  }
  held_ = false;
  arm_pending_ = false;
}

void TriggerStep::emergency_stop(TriggerOutput& out) noexcept {
  out.push({TriggerEvent::Kind::Trigger, false, 0});
  out.push({TriggerEvent::Kind::EmergencyStop, false, 0});
  toggle_state_ = false;
  held_ = false;
  active_ = false;
  arm_pending_ = false;
}

TriggerOutput TriggerStep::rebind(const WatcherConfig& config) noexcept {
  TriggerOutput out;
  if (config.trigger_code != bound_.trigger_code || config.toggle != bound_.toggle) {
    if (active_) out.push({TriggerEvent::Kind::Trigger, false, 0});
    toggle_state_ = false;
    held_ = false;
    active_ = false;
    arm_pending_ = false;
  }
  if (config.boost_code != bound_.boost_code && boost_held_) {
    out.push({TriggerEvent::Kind::Boost, false, 0});
    boost_held_ = false;
  }
  bound_ = config;
  return out;
}

TriggerOutput TriggerStep::advance(std::uint64_t now) noexcept {
  TriggerOutput out;
  if (arm_pending_ && now >= arm_deadline_ && held_ && !active_) {
    out.push({TriggerEvent::Kind::Trigger, true, press_time_});
    active_ = true;
    arm_pending_ = false;
  }
  return out;
}

TriggerOutput TriggerStep::key(const DeviceEvent& event, bool engine_active) noexcept {
  TriggerOutput out;
  if (event.value == 2) return out;  // auto-repeat
  const bool pressed = event.value == 1;
  const WatcherConfig& cfg = bound_;

  if (cfg.estop_code != 0 && pressed && event.code == cfg.estop_code) {
    emergency_stop(out);
    return out;
  }
  if (cfg.boost_code != 0 && event.code == cfg.boost_code) {
    out.push({TriggerEvent::Kind::Boost, pressed, 0});
    boost_held_ = pressed;
  }
  if (event.code != cfg.trigger_code) return out;

  if (cfg.toggle) {
    if (pressed && !held_) {
      // A toggled run the engine ended by itself counts as toggled off.
      if (toggle_state_ && !engine_active) toggle_state_ = false;
      toggle_state_ = !toggle_state_;
      out.push({TriggerEvent::Kind::Trigger, toggle_state_, event.now});
      active_ = toggle_state_;
      held_ = true;
      holder_ = event.device;
    } else if (!pressed) {
      held_ = false;
    }
    return out;
  }
  if (pressed) {
    if (held_) return out;
    if (cfg.arm_ms == 0) {
      out.push({TriggerEvent::Kind::Trigger, true, event.now});
      active_ = true;
    } else {
      press_time_ = event.now;
      arm_deadline_ = event.now + std::uint64_t{cfg.arm_ms} * 1'000'000;
      arm_pending_ = true;
    }
    held_ = true;
    holder_ = event.device;
  } else {
    release_trigger(out);
  }
  return out;
}

void TriggerStep::lost() noexcept {
  check_wanted_ = true;
}

TriggerOutput TriggerStep::unplugged(std::size_t device) noexcept {
  TriggerOutput out;
  if (held_ && holder_ == device) release_trigger(out);
  return out;
}

TriggerOutput TriggerStep::resume() noexcept {
  TriggerOutput out;
  if (active_) out.push({TriggerEvent::Kind::Trigger, false, 0});
  if (boost_held_) out.push({TriggerEvent::Kind::Boost, false, 0});
  toggle_state_ = false;
  held_ = false;
  active_ = false;
  arm_pending_ = false;
  boost_held_ = false;
  return out;
}

bool TriggerStep::key_check_due(std::uint64_t now) noexcept {
  if (!watching_keys()) {
    next_key_check_ = 0;
    return false;
  }
  if (!check_wanted_ && now < next_key_check_) return false;
  check_lost_ = std::exchange(check_wanted_, false);
  return true;
}

TriggerOutput TriggerStep::key_maps(std::uint64_t now, std::span<const KeyMapSnapshot> maps) noexcept {
  TriggerOutput out;
  const WatcherConfig& cfg = bound_;
  const bool events_lost = std::exchange(check_lost_, false);
  next_key_check_ = now + key_check_ns_;

  bool estop_down = false;
  bool boost_down = false;
  const bool any_known = events_lost || !maps.empty();
  // Unknown unless the holder's map was read; after lost events, up.
  std::optional<bool> trigger_on_holder;
  if (events_lost) trigger_on_holder = false;
  for (const KeyMapSnapshot& map : maps) {
    estop_down = estop_down || key_bit(map.keys, cfg.estop_code);
    boost_down = boost_down || key_bit(map.keys, cfg.boost_code);
    if (map.device == holder_) trigger_on_holder = key_bit(map.keys, cfg.trigger_code);
  }
  if (estop_down && firing()) {
    emergency_stop(out);
    return out;
  }
  if (any_known && cfg.boost_code != 0 && cfg.boost_code < kKeyMapCodes && boost_down != boost_held_) {
    out.push({TriggerEvent::Kind::Boost, boost_down, 0});
    boost_held_ = boost_down;
  }
  if (held_ && cfg.trigger_code < kKeyMapCodes && trigger_on_holder == false) release_trigger(out);
  return out;
}

std::uint64_t TriggerStep::deadline() const noexcept {
  if (check_wanted_) return 0;
  std::uint64_t at = kNoDeadline;
  if (arm_pending_) at = arm_deadline_;
  if (watching_keys()) at = std::min(at, next_key_check_);
  return at;
}

}  // namespace kv::engine
