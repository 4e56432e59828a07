#pragma once

// The trigger's rules, without a clock, a thread or a descriptor: how the
// trigger, boost and emergency-stop keys read from the watched devices turn
// into TriggerEvents, how the arm delay runs out, what lost events, an
// unplugged device, a rebinding or a wake-up from a suspend let go of, and
// what the kernel's key maps say about keys whose events never reached us (a
// grab by another program). The trigger watcher reads the devices and the
// clock, waits for the deadline the step gives it and applies the events the
// step hands back; a test replays timed events through the same step.
//
// Hold mode: a press starts the output (after the arm delay, carrying the
// press time; a press let go before it ran out is a tap), its release stops
// it. Toggle mode: each press flips the output; the arm delay does not apply.
// Auto-repeats change nothing; a second press while the trigger is down does
// nothing. The emergency stop stops the output and latches nothing; the boost
// follows its key. A key that is also the trigger counts as both.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "config/app_config.h"
#include "engine/core/bindings.h"

namespace kv::engine {

// The bindings, rewritten by the engine's owner while the run goes on.
struct WatcherConfig {
  std::uint32_t arm_ms = 0;
  std::uint16_t trigger_code = 276;
  std::uint16_t boost_code = 0;
  std::uint16_t estop_code = 0;
  bool toggle = false;
  bool operator==(const WatcherConfig&) const = default;
};

// The arm delay and mode from the configuration, the codes from its resolved
// bindings (trigger BTN_EXTRA, the others none, when a name did not resolve).
[[nodiscard]] WatcherConfig watcher_config_from(const config::AppConfig& config, const engine::Bindings& bindings);

struct TriggerEvent {
  enum class Kind : std::uint8_t { Trigger, Tap, Boost, EmergencyStop };
  Kind kind = Kind::Trigger;
  bool on = false;            // Trigger: active; Boost: pressed
  std::uint64_t time_ns = 0;  // Trigger and Tap: press time, 0 = now
  bool operator==(const TriggerEvent&) const = default;
};

// One key event (EV_KEY) read from a watched device: the time it was read,
// the device's slot in the watched set, the key, and its value (0 up, 1 down,
// 2 auto-repeat).
struct DeviceEvent {
  std::uint64_t now = 0;
  std::size_t device = 0;
  std::uint16_t code = 0;
  std::int32_t value = 0;
};

// A device's key map as the kernel keeps it (one bit per key below 768),
// whatever its events said.
struct KeyMapSnapshot {
  std::size_t device = 0;
  std::array<unsigned char, 96> keys{};
};

// The notifications of one step, applied in this order. No step sends more
// than two.
struct TriggerOutput {
  std::array<TriggerEvent, 4> events{};
  std::uint8_t count = 0;

  void push(const TriggerEvent& event) noexcept {
    if (count < events.size()) events[count++] = event;
  }
  [[nodiscard]] const TriggerEvent* begin() const noexcept { return events.data(); }
  [[nodiscard]] const TriggerEvent* end() const noexcept { return events.data() + count; }
};

inline constexpr std::uint64_t kNoDeadline = std::numeric_limits<std::uint64_t>::max();

// One pass of the watcher calls, in this order: rebind with the bindings in
// force, advance with the time, key / lost / unplugged for what the devices
// delivered, resume after a wake-up, then, when key_check_due says so, the
// key maps. Times are nanoseconds of one monotonic clock.
class TriggerStep {
 public:
  // `bound`: the bindings at the start. `key_check_ns`: how often the key maps
  // are read back while the output fires or the boost is down.
  TriggerStep(const WatcherConfig& bound, std::uint64_t key_check_ns) noexcept;

  // The bindings in force now. A binding changed while its old key was down
  // (or the output latched) would never see that key's release again, leaving
  // the output firing or boosted until the new key went down and up: a
  // change of the trigger key or the mode therefore counts as the release of
  // whatever the old binding held and stops the output it started, a change
  // of the boost key as the boost's release. The arm delay and the emergency
  // stop take effect from the next press.
  [[nodiscard]] TriggerOutput rebind(const WatcherConfig& config) noexcept;

  // The time is `now`: an arm delay that ran out while the trigger stayed
  // down starts the output with the time of its press.
  [[nodiscard]] TriggerOutput advance(std::uint64_t now) noexcept;

  // A key event. `engine_active`: whether the engine runs the output right
  // now, as its shared state says. The engine ends a toggled run by itself
  // when it pauses (for the session or the focus); the next toggle press
  // then turns the output on again rather than off.
  [[nodiscard]] TriggerOutput key(const DeviceEvent& event, bool engine_active) noexcept;

  // Events were lost (SYN_DROPPED): the releases among them may be gone, so
  // the key maps are read back at the end of this pass. A device whose key
  // map cannot be read then counts as having every key up.
  void lost() noexcept;

  // A device left the watched set; if its press was holding the trigger,
  // the trigger counts as released.
  [[nodiscard]] TriggerOutput unplugged(std::size_t device) noexcept;

  // After a suspend: whatever was down before it counts as released (its
  // release may never come: the device may be gone or come back as a new
  // node), and a latched toggle is let go.
  [[nodiscard]] TriggerOutput resume() noexcept;

  // At the end of a pass: whether the key maps are to be read now (every
  // key_check_ns while the output fires or the boost is down, and after lost
  // events). When it says yes, read every device's map (drained first, so
  // the map is compared with what its events said) and hand them to
  // key_maps; events lost meanwhile ask for another check.
  [[nodiscard]] bool key_check_due(std::uint64_t now) noexcept;

  // The key maps read at `now` (the time key_check_due was asked), one for
  // each device whose map could be read. A grab by another program keeps
  // every event from us, the release included, but the kernel's key map
  // still shows the key up: the trigger counts as released when the map of
  // the device that pressed it shows it up; the emergency stop and the boost
  // count on any device.
  [[nodiscard]] TriggerOutput key_maps(std::uint64_t now, std::span<const KeyMapSnapshot> maps) noexcept;

  // When the step wants to be called again (advance, then the key check) even
  // if nothing arrives: the end of the arm delay or the next key check; 0 for
  // at once, kNoDeadline for never.
  [[nodiscard]] std::uint64_t deadline() const noexcept;

 private:
  [[nodiscard]] bool firing() const noexcept { return held_ || active_ || arm_pending_; }
  [[nodiscard]] bool watching_keys() const noexcept { return firing() || boost_held_ || check_wanted_; }
  void release_trigger(TriggerOutput& out) noexcept;
  void emergency_stop(TriggerOutput& out) noexcept;

  WatcherConfig bound_;  // the bindings the state below was built under
  std::uint64_t key_check_ns_ = 0;

  bool toggle_state_ = false;  // the latched toggle
  bool held_ = false;          // the trigger is physically down as far as we saw
  bool active_ = false;        // the engine was told the output is on
  bool arm_pending_ = false;
  std::uint64_t arm_deadline_ = 0;
  std::uint64_t press_time_ = 0;
  std::size_t holder_ = 0;   // device whose press is holding the trigger
  bool boost_held_ = false;  // the boost key is down as far as we saw

  std::uint64_t next_key_check_ = 0;
  bool check_wanted_ = false;  // events were lost: the key maps are read at the end of the pass
  bool check_lost_ = false;    // the check under way was asked for by lost events
};

}  // namespace kv::engine
