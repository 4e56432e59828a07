#include "engine/core/trigger_step.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/bindings.h"
#include "engine/core/key_names.h"
#include "support/scenario_text.h"

// The trigger's rules replayed through the pure step. A scenario names its
// bindings, a list of timed lines (µs) and the notifications it must produce.
//
// Bindings, and the words of a rebind: trigger=<key> (default mouse5),
// boost=<key>|none, estop=<key>|none, arm=<ms>, mode=hold|toggle. A key is a
// configuration key name (mouse5, lshift, pause, a…).
//
// Lines:
//   <µs> <device> <key> down|up|repeat   a key event read from the device
//   <µs> <device> dropped                events were lost (SYN_DROPPED)
//   <µs> <device> plug                   a device appears (found by the folder watch)
//   <µs> <device> unplug                 the device goes away
//   <µs> keys <device> [<key>…]          from now on the kernel's key map of the
//                                        device shows exactly these keys down
//   <µs> rebind <binding>…               the bindings change
//   <µs> resume                          the wake-up after a suspend
//   <µs> focus lost|back                 the engine pauses for the focus, and
//                                        resumes
//   <µs> end                             time runs on to here
// A device is any other word; it takes a slot in the watched set on its first
// line (the lowest free one, as the watcher reuses slots), and keeps it until
// it is unplugged. A device whose key map no line gave answers nothing when
// asked for it, as a pipe does. Lines at the same time are played in order.
//
// Output, one line per notification: "<µs> trigger on @<µs>" (with the press
// time it carries), "<µs> trigger off" (toggle off: "… @<µs>" too),
// "<µs> tap @<µs>", "<µs> boost on|off", "<µs> emergency stop".
//
// The replay plays the watcher's part the way the watcher does. Each device
// line, a rebind and a resume make one pass of the watcher's loop at their
// time, and so does each deadline the step gives (the arm delay's end, the
// next key check), in the step's order: rebind with the bindings in force,
// advance, what the device delivered, resume, then the key maps of every
// device when the step says a check is due. A key map changes without an
// event, so a `keys` line is seen at the next check; a rebind is seen at once
// (the watcher sees it at its next pass, within 100 ms). A deadline that falls
// on a line's time is met in that line's pass. Key maps are read back every
// 15 ms (the watcher's default).
//
// The engine's side stands in as the watcher sees it, its `active` flag:
// set and cleared by the Trigger notifications (a start while paused is
// dropped), cleared by an emergency stop, and cleared when the engine pauses
// with the mode set to toggle (a toggled run ends with the pause).

namespace kv::engine {
namespace {

constexpr std::uint64_t kUs = 1000;
constexpr std::uint64_t kKeyCheckNs = 15'000'000;

std::uint16_t code_of(std::string_view name) {
  if (name == "none") return 0;
  const auto b = parse_key_name(name);
  EXPECT_TRUE(b.has_value()) << "not a key: " << name;
  return b ? b->code : 0;
}

void set_bindings(WatcherConfig& c, const std::vector<std::string_view>& assignments) {
  for (const std::string_view a : assignments) {
    const auto eq = a.find('=');
    ASSERT_NE(eq, std::string_view::npos) << a;
    const std::string_view key = a.substr(0, eq);
    const std::string_view value = a.substr(eq + 1);
    if (key == "trigger") {
      c.trigger_code = code_of(value);
    } else if (key == "boost") {
      c.boost_code = code_of(value);
    } else if (key == "estop") {
      c.estop_code = code_of(value);
    } else if (key == "arm") {
      c.arm_ms = static_cast<std::uint32_t>(test::number(value));
    } else if (key == "mode") {
      EXPECT_TRUE(value == "hold" || value == "toggle") << a;
      c.toggle = value == "toggle";
    } else {
      ADD_FAILURE() << "unknown binding " << key;
    }
  }
}

std::string us(std::uint64_t ns) {
  return std::to_string(ns / kUs);
}

class Replay {
 public:
  explicit Replay(const WatcherConfig& bound) : config_(bound), step_(bound, kKeyCheckNs) {}

  std::string run(std::string_view script) {
    for (const std::string_view line : test::lines(script)) {
      const auto w = test::words(line);
      if (w.size() < 2) {
        ADD_FAILURE() << "a line is <µs> <what>…: " << line;
        continue;
      }
      const std::uint64_t t = test::number(w[0]) * kUs;
      EXPECT_GE(t, now_) << "lines go forward in time: " << line;
      run_until(t, false);
      now_ = std::max(now_, t);
      play(std::vector<std::string_view>(w.begin() + 1, w.end()), line);
    }
    run_until(now_, true);
    return log_;
  }

 private:
  struct Device {
    std::string name;
    bool live = false;
    std::optional<std::array<unsigned char, 96>> keys;  // none: the map cannot be read
  };

  void play(const std::vector<std::string_view>& w, std::string_view line) {
    const std::string_view what = w[0];
    if (what == "end") return;
    if (what == "resume") {
      pass([&] { emit(step_.resume()); });
    } else if (what == "rebind") {
      set_bindings(config_, {w.begin() + 1, w.end()});
      pass({});
    } else if (what == "focus") {
      ASSERT_EQ(w.size(), 2u) << line;
      if (w[1] == "lost") {
        paused_ = true;
        if (config_.toggle) engine_active_ = false;
      } else {
        EXPECT_EQ(w[1], "back") << line;
        paused_ = false;
      }
    } else if (what == "keys") {
      ASSERT_GE(w.size(), 2u) << line;
      auto& keys = slots_[slot_of(w[1])].keys.emplace();
      keys.fill(0);
      for (std::size_t i = 2; i < w.size(); ++i) {
        const std::uint16_t code = code_of(w[i]);
        keys[code / 8] = static_cast<unsigned char>(keys[code / 8] | (1u << (code % 8)));
      }
    } else {
      device_line(w, line);
    }
  }

  void device_line(const std::vector<std::string_view>& w, std::string_view line) {
    const std::size_t slot = slot_of(w[0]);
    ASSERT_GE(w.size(), 2u) << line;
    const std::string_view what = w[1];
    if (what == "plug") {
      pass({});
    } else if (what == "unplug") {
      slots_[slot].live = false;
      pass([&] { emit(step_.unplugged(slot)); });
    } else if (what == "dropped") {
      pass([&] { step_.lost(); });
    } else {
      ASSERT_EQ(w.size(), 3u) << line;
      const std::int32_t value = w[2] == "down" ? 1 : w[2] == "up" ? 0 : 2;
      EXPECT_TRUE(w[2] == "down" || w[2] == "up" || w[2] == "repeat") << line;
      const DeviceEvent event{now_, slot, code_of(what), value};
      pass([&] { emit(step_.key(event, engine_active_)); });
    }
  }

  // The slot of a live device of that name; a new one takes the lowest free.
  std::size_t slot_of(std::string_view name) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].live && slots_[i].name == name) return i;
    }
    std::size_t i = 0;
    while (i < slots_.size() && slots_[i].live) ++i;
    if (i == slots_.size()) slots_.emplace_back();
    slots_[i] = Device{std::string(name), true, std::nullopt};
    return i;
  }

  // One turn of the watcher's loop at now_.
  void pass(const std::function<void()>& delivered) {
    emit(step_.rebind(config_));
    emit(step_.advance(now_));
    if (delivered) delivered();
    if (step_.key_check_due(now_)) {
      std::vector<KeyMapSnapshot> maps;
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].live && slots_[i].keys) maps.push_back({i, *slots_[i].keys});
      }
      emit(step_.key_maps(now_, maps));
    }
  }

  // The passes the step's deadlines ask for, up to `t` (with `t` itself when
  // `inclusive`).
  void run_until(std::uint64_t t, bool inclusive) {
    for (int turn = 0;; ++turn) {
      const std::uint64_t due = step_.deadline();
      if (due == kNoDeadline || due > t || (due == t && !inclusive)) return;
      if (turn > 100'000) {
        ADD_FAILURE() << "the step keeps asking for a pass at " << us(due);
        return;
      }
      now_ = std::max(now_, due);
      pass({});
    }
  }

  void emit(const TriggerOutput& out) {
    for (const TriggerEvent& e : out) {
      log_ += us(now_);
      switch (e.kind) {
        case TriggerEvent::Kind::Trigger:
          log_ += e.on ? " trigger on" : " trigger off";
          if (e.on || e.time_ns != 0) log_ += " @" + us(e.time_ns);
          if (!(paused_ && e.on)) engine_active_ = e.on;
          break;
        case TriggerEvent::Kind::Tap:
          log_ += " tap @" + us(e.time_ns);
          break;
        case TriggerEvent::Kind::Boost:
          log_ += e.on ? " boost on" : " boost off";
          break;
        case TriggerEvent::Kind::EmergencyStop:
          log_ += " emergency stop";
          engine_active_ = false;
          break;
      }
      log_ += "\n";
    }
  }

  WatcherConfig config_;
  TriggerStep step_;
  std::vector<Device> slots_;
  std::uint64_t now_ = 0;
  bool engine_active_ = false;
  bool paused_ = false;
  std::string log_;
};

struct Scenario {
  const char* name;
  const char* bindings;  // changes to the default: trigger mouse5, hold, no arm delay
  const char* script;
  const char* expected;
};

std::string replay(const Scenario& s) {
  WatcherConfig bound;
  bound.trigger_code = kBtnExtra;
  set_bindings(bound, test::words(s.bindings));
  return Replay(bound).run(s.script);
}

const Scenario kScenarios[] = {
    {"hold: a press starts the output at once and its release stops it; repeats, a second press and other keys "
     "change nothing",
     "",
     "0 mouse mouse5 down\n"
     "1000 mouse mouse5 repeat\n"
     "2000 mouse mouse5 down\n"
     "3000 kbd lshift down\n"
     "4000 mouse mouse5 up\n"
     "100000 end\n",
     "0 trigger on @0\n"
     "4000 trigger off\n"},

    {"hold with an arm delay: a long press starts the output when the delay runs out, with its press time",
     "arm=120",
     "10000 mouse mouse5 down\n"
     "210000 mouse mouse5 up\n",
     "130000 trigger on @10000\n"
     "210000 trigger off\n"},

    {"hold with an arm delay: a press let go before the delay runs out is a tap", "arm=120",
     "10000 mouse mouse5 down\n"
     "60000 mouse mouse5 up\n"
     "300000 end\n",
     "60000 tap @10000\n"},

    {"toggle: each press flips the output, on any device; repeats and the arm delay change nothing",
     "mode=toggle arm=500",
     "0 mouse mouse5 down\n"
     "1000 mouse mouse5 repeat\n"
     "2000 mouse mouse5 repeat\n"
     "3000 mouse mouse5 up\n"
     "40000 trackball mouse5 down\n"
     "41000 trackball mouse5 up\n"
     "700000 end\n",
     "0 trigger on @0\n"
     "40000 trigger off @40000\n"},

    {"an emergency stop on the trigger's own key stops and never starts", "estop=mouse5",
     "0 mouse mouse5 down\n"
     "5000 mouse mouse5 up\n",
     "0 trigger off\n"
     "0 emergency stop\n"},

    {"an emergency stop while firing stops the output; the trigger's release after it does nothing",
     "estop=pause",
     "0 mouse mouse5 down\n"
     "10000 kbd pause down\n"
     "20000 mouse mouse5 up\n"
     "50000 end\n",
     "0 trigger on @0\n"
     "10000 trigger off\n"
     "10000 emergency stop\n"},

    {"an emergency stop lets go of a latched toggle: the next press turns the output on", "mode=toggle estop=pause",
     "0 mouse mouse5 down\n"
     "1000 mouse mouse5 up\n"
     "10000 kbd pause down\n"
     "20000 mouse mouse5 down\n",
     "0 trigger on @0\n"
     "10000 trigger off\n"
     "10000 emergency stop\n"
     "20000 trigger on @20000\n"},

    {"a boost on the trigger's own key sends the boost and the trigger for the same event", "boost=mouse5",
     "0 mouse mouse5 down\n"
     "10000 mouse mouse5 up\n",
     "0 boost on\n"
     "0 trigger on @0\n"
     "10000 boost off\n"
     "10000 trigger off\n"},

    {"an unplugged device holding the trigger releases it; the other device still works", "",
     "0 kbd plug\n"
     "1000 mouse mouse5 down\n"
     "20000 mouse unplug\n"
     "30000 kbd mouse5 down\n",
     "1000 trigger on @1000\n"
     "20000 trigger off\n"
     "30000 trigger on @30000\n"},

    {"an unplugged bystander leaves the trigger held", "",
     "0 trackball plug\n"
     "0 mouse mouse5 down\n"
     "20000 trackball unplug\n"
     "100000 end\n",
     "0 trigger on @0\n"},

    {"a device plugged into a freed slot does not take the place of the one holding the trigger", "",
     "0 kbd plug\n"
     "0 mouse mouse5 down\n"
     "10000 kbd unplug\n"
     "20000 pad plug\n"
     "30000 pad unplug\n"
     "40000 mouse mouse5 up\n",
     "0 trigger on @0\n"
     "40000 trigger off\n"},

    {"lost events with the trigger no longer down stop the output", "",
     "0 mouse mouse5 down\n"
     "10000 mouse dropped\n"
     "50000 end\n",
     "0 trigger on @0\n"
     "10000 trigger off\n"},

    {"lost events with the trigger still down on its device change nothing", "",
     "0 keys mouse mouse5\n"
     "0 mouse mouse5 down\n"
     "10000 mouse dropped\n"
     "50000 mouse mouse5 up\n",
     "0 trigger on @0\n"
     "50000 trigger off\n"},

    {"lost events during the arm delay with the trigger up count as a tap", "arm=120",
     "10000 mouse mouse5 down\n"
     "50000 mouse dropped\n"
     "300000 end\n",
     "50000 tap @10000\n"},

    {"lost events in toggle mode keep the latch", "mode=toggle",
     "0 mouse mouse5 down\n"
     "10000 mouse dropped\n"
     "100000 end\n",
     "0 trigger on @0\n"},

    {"lost events let go of a boost no longer down", "boost=lshift",
     "0 kbd lshift down\n"
     "0 mouse mouse5 down\n"
     "10000 mouse dropped\n",
     "0 boost on\n"
     "0 trigger on @0\n"
     "10000 boost off\n"
     "10000 trigger off\n"},

    {"lost events invent no boost when none is down", "mode=toggle boost=lshift",
     "0 mouse mouse5 down\n"
     "10000 mouse dropped\n"
     "100000 end\n",
     "0 trigger on @0\n"},

    {"a rebound trigger takes effect at once: the old key does nothing, the new one starts", "",
     "0 rebind trigger=lshift\n"
     "10000 mouse mouse5 down\n"
     "10000 kbd lshift down\n"
     "100000 end\n",
     "10000 trigger on @10000\n"},

    {"rebinding the trigger key while firing stops the output; the old key's release does nothing", "",
     "0 mouse mouse5 down\n"
     "10000 rebind trigger=lshift\n"
     "20000 mouse mouse5 up\n"
     "30000 kbd lshift down\n",
     "0 trigger on @0\n"
     "10000 trigger off\n"
     "30000 trigger on @30000\n"},

    {"switching from hold to toggle while firing stops the output", "",
     "0 mouse mouse5 down\n"
     "10000 rebind mode=toggle\n"
     "20000 mouse mouse5 up\n"
     "30000 mouse mouse5 down\n",
     "0 trigger on @0\n"
     "10000 trigger off\n"
     "30000 trigger on @30000\n"},

    {"switching from toggle to hold while latched stops the output", "mode=toggle",
     "0 mouse mouse5 down\n"
     "1000 mouse mouse5 up\n"
     "10000 rebind mode=hold\n"
     "30000 mouse mouse5 down\n",
     "0 trigger on @0\n"
     "10000 trigger off\n"
     "30000 trigger on @30000\n"},

    {"a rebinding during the arm delay is no tap", "arm=120",
     "0 mouse mouse5 down\n"
     "10000 rebind trigger=lshift\n"
     "20000 mouse mouse5 up\n"
     "300000 end\n",
     ""},

    {"changing the arm delay, boost or emergency stop keeps the run going", "",
     "0 mouse mouse5 down\n"
     "10000 rebind arm=80 boost=lshift estop=pause\n"
     "200000 end\n",
     "0 trigger on @0\n"},

    {"a boost rebound while down is let go; the old key's release does nothing", "boost=lshift",
     "0 kbd lshift down\n"
     "10000 rebind boost=pause\n"
     "20000 kbd lshift up\n"
     "50000 end\n",
     "0 boost on\n"
     "10000 boost off\n"},

    // Key maps are read at the press and every 15 ms while the output fires:
    // the release under the grab at 50 ms is seen at the check at 60 ms.
    {"a release under a grab is read from the key map of the device that pressed", "",
     "0 keys mouse mouse5\n"
     "0 keys trackball mouse5\n"
     "0 mouse mouse5 down\n"
     "50000 keys mouse\n"
     "100000 keys mouse mouse5\n"
     "100000 mouse mouse5 down\n"
     "130000 end\n",
     "0 trigger on @0\n"
     "60000 trigger off\n"
     "100000 trigger on @100000\n"},

    {"the key maps are read at the press itself: a release already swallowed by a grab ends the run at once", "",
     "0 kbd plug\n"
     "5000 keys mouse\n"
     "5000 mouse mouse5 down\n"
     "50000 end\n",
     "5000 trigger on @5000\n"
     "5000 trigger off\n"},

    {"an emergency stop under a grab stops the output", "estop=pause",
     "0 keys mouse mouse5\n"
     "0 keys kbd\n"
     "0 mouse mouse5 down\n"
     "20000 keys kbd pause\n"
     "60000 end\n",
     "0 trigger on @0\n"
     "30000 trigger off\n"
     "30000 emergency stop\n"},

    {"the boost follows the key map while firing", "boost=lshift",
     "0 keys mouse mouse5\n"
     "0 mouse mouse5 down\n"
     "20000 keys kbd lshift\n"
     "40000 keys kbd\n"
     "60000 end\n",
     "0 trigger on @0\n"
     "30000 boost on\n"
     "45000 boost off\n"},

    {"an emergency stop in a key map counts only while the output fires", "boost=lshift estop=pause",
     "0 keys kbd lshift pause\n"
     "0 kbd lshift down\n"
     "40000 kbd lshift up\n"
     "100000 end\n",
     "0 boost on\n"
     "40000 boost off\n"},

    {"a wake-up from a suspend forgets the trigger and the boost that were down", "boost=lshift",
     "0 kbd lshift down\n"
     "0 mouse mouse5 down\n"
     "10000 resume\n"
     "20000 mouse mouse5 up\n"
     "50000 end\n",
     "0 boost on\n"
     "0 trigger on @0\n"
     "10000 trigger off\n"
     "10000 boost off\n"},

    {"a wake-up from a suspend lets go of a latched toggle: the next press turns the output on", "mode=toggle",
     "0 mouse mouse5 down\n"
     "1000 mouse mouse5 up\n"
     "10000 resume\n"
     "20000 mouse mouse5 down\n",
     "0 trigger on @0\n"
     "10000 trigger off\n"
     "20000 trigger on @20000\n"},

    {"a held trigger through a focus loss and return: the output follows the key", "",
     "0 mouse mouse5 down\n"
     "10000 focus lost\n"
     "20000 focus back\n"
     "30000 mouse mouse5 up\n",
     "0 trigger on @0\n"
     "30000 trigger off\n"},

    {"a toggled run ended by the focus leaving: one press turns it on again, the next off", "mode=toggle",
     "0 mouse mouse5 down\n"
     "1000 mouse mouse5 up\n"
     "10000 focus lost\n"
     "20000 focus back\n"
     "30000 mouse mouse5 down\n"
     "31000 mouse mouse5 up\n"
     "40000 mouse mouse5 down\n",
     "0 trigger on @0\n"
     "30000 trigger on @30000\n"
     "40000 trigger off @40000\n"},

    {"a toggle pressed while the focus is away starts nothing; the first press after its return does", "mode=toggle",
     "0 focus lost\n"
     "10000 mouse mouse5 down\n"
     "11000 mouse mouse5 up\n"
     "20000 focus back\n"
     "30000 mouse mouse5 down\n",
     "10000 trigger on @10000\n"
     "30000 trigger on @30000\n"},
};

// gtest prints a parameter of a failing test; the scenario's name says it.
void PrintTo(const Scenario& s, std::ostream* os) {
  *os << s.name;
}

class TriggerScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(TriggerScenario, Replays) {
  EXPECT_TRUE(test::same_text(GetParam().expected, replay(GetParam())));
}

INSTANTIATE_TEST_SUITE_P(TriggerStep, TriggerScenario, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                           return test::test_name(info.param.name);
                         });

// The deadline a watcher waits for: none while idle, the arm delay's end, the
// next key check while the output fires, at once after lost events.
TEST(TriggerStep, TellsWhenToCallAgain) {
  WatcherConfig bound;
  bound.arm_ms = 120;
  TriggerStep step(bound, kKeyCheckNs);
  EXPECT_EQ(step.deadline(), kNoDeadline);

  const std::uint64_t t0 = 1'000'000'000;
  EXPECT_EQ(step.key({t0, 0, bound.trigger_code, 1}, false).count, 0u);
  EXPECT_EQ(step.deadline(), 0u) << "the first key check of a press is due at once";
  ASSERT_TRUE(step.key_check_due(t0));
  EXPECT_EQ(step.key_maps(t0, {}).count, 0u);
  EXPECT_EQ(step.deadline(), t0 + kKeyCheckNs);
  EXPECT_FALSE(step.key_check_due(t0 + kKeyCheckNs - 1));

  step.lost();
  EXPECT_EQ(step.deadline(), 0u);
  ASSERT_TRUE(step.key_check_due(t0 + 1));
  // Lost events, and the pressing device's map shows the trigger down.
  KeyMapSnapshot down{0, {}};
  down.keys[bound.trigger_code / 8] = static_cast<unsigned char>(1u << (bound.trigger_code % 8));
  EXPECT_EQ(step.key_maps(t0 + 1, std::span(&down, 1)).count, 0u);

  // The arm delay's end comes before the next key check once it is near.
  std::uint64_t t = t0 + 1;
  while (step.deadline() < t0 + 120'000'000) {
    t = step.deadline();
    EXPECT_EQ(step.advance(t).count, 0u);
    ASSERT_TRUE(step.key_check_due(t));
    EXPECT_EQ(step.key_maps(t, std::span(&down, 1)).count, 0u);
  }
  EXPECT_EQ(step.deadline(), t0 + 120'000'000);
  const TriggerOutput out = step.advance(t0 + 120'000'000);
  ASSERT_EQ(out.count, 1u);
  EXPECT_EQ(out.events[0], (TriggerEvent{TriggerEvent::Kind::Trigger, true, t0}));

  EXPECT_EQ(step.key({t0 + 200'000'000, 0, bound.trigger_code, 0}, true).count, 1u);
  EXPECT_FALSE(step.key_check_due(t0 + 200'000'000));
  EXPECT_EQ(step.deadline(), kNoDeadline);
}

// The step's bindings as the configuration and its resolved key names give
// them.
TEST(WatcherConfig, FromSettings) {
  config::AppConfig cfg;
  cfg.trigger = "nonsense";
  cfg.boost_trigger = "none";
  cfg.emergency_stop = "pause";
  cfg.arm_ms = 90;
  cfg.mode = config::TriggerMode::toggle;
  EXPECT_EQ(watcher_config_from(cfg, engine::resolve_bindings(cfg)), (WatcherConfig{90, 276, 0, 119, true}));
  cfg.trigger = "mouse4";
  cfg.boost_trigger = "lshift";
  cfg.emergency_stop = "off";
  cfg.mode = config::TriggerMode::hold;
  EXPECT_EQ(watcher_config_from(cfg, engine::resolve_bindings(cfg)), (WatcherConfig{90, 275, 42, 0, false}));
}

}  // namespace
}  // namespace kv::engine
