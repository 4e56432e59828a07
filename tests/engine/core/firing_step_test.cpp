#include "engine/core/firing_step.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/key_names.h"
#include "engine/runtime/engine_shared.h"
#include "engine/runtime/firing_run.h"
#include "engine/runtime/trigger_watcher.h"
#include "support/scenario_text.h"

// Firing runs replayed through the worker's own firing run: a scenario is a
// list of timed events, "<µs> <event>", and the edges it must produce, "<µs>
// press|release <key>". Only the clock and the devices are the scenario's:
// time moves when the run blocks or spins (1 µs a spinning turn, so scenario
// times are whole microseconds), the events reach the engine's shared state
// at their times the way the watcher and the controller deliver them, and a
// wake-up they send ends a block at that moment, as the wake eventfd does.
//
// Events: trigger (the run starts), release (the run ends: a trigger release,
// an emergency stop, a pause and a shutdown all end it so), boost on|off,
// set <key>=<value>… (a live settings change), late <µs> (the clock jumps
// that much the first time it passes this time: a stall), fail (every press
// at or after this time cannot be written).

namespace kv::engine {
namespace {

constexpr std::uint64_t kUs = 1000;

using test::lines;
using test::number;
using test::words;

std::uint16_t code_of(std::string_view name) {
  const auto b = engine::parse_key_name(name);
  return b ? b->code : 0;
}

std::string name_of(std::uint16_t code) {
  for (const auto& row : engine::kKeyNameTable) {
    if (row.code == code) return std::string(row.name);
  }
  return std::to_string(code);
}

// key=value words: kps, ceiling, hold (µs), gap (µs), dual (0/1), profile
// (the configuration's numbering), primary, secondary (key names).
void set(EngineSettings& s, const std::vector<std::string_view>& assignments) {
  for (const std::string_view a : assignments) {
    const auto eq = a.find('=');
    ASSERT_NE(eq, std::string_view::npos) << a;
    const std::string_view key = a.substr(0, eq);
    const std::string_view value = a.substr(eq + 1);
    if (key == "kps") {
      s.kps = static_cast<double>(number(value));
    } else if (key == "ceiling") {
      s.ceiling_kps = static_cast<double>(number(value));
    } else if (key == "hold") {
      s.hold_us = static_cast<std::uint32_t>(number(value));
    } else if (key == "gap") {
      s.min_gap_us = static_cast<std::uint32_t>(number(value));
    } else if (key == "dual") {
      s.dual = number(value) != 0;
    } else if (key == "profile") {
      s.profile = static_cast<std::uint8_t>(number(value));
    } else if (key == "primary") {
      s.primary_code = code_of(value);
    } else if (key == "secondary") {
      s.secondary_code = code_of(value);
    } else {
      ADD_FAILURE() << "unknown setting " << key;
    }
  }
}

// Clash (a fixed rate), 100 presses a second held 2 ms, F and the left
// button, no jitter: every time in a scenario can be worked out by hand.
EngineSettings base_settings() {
  EngineSettings s;
  s.profile = 3;
  s.kps = 100;
  s.ceiling_kps = 100;
  s.hold_us = 2000;
  s.jitter_pct = 0.0;
  s.primary_code = engine::kKeyF;
  s.secondary_code = engine::kBtnLeft;
  s.dual = false;
  return s;
}

struct Event {
  std::uint64_t at = 0;  // ns
  std::vector<std::string_view> words;
  [[nodiscard]] std::string_view kind() const { return words.empty() ? std::string_view() : words[0]; }
};

// Reads an eventfd's counter and clears it; true when it was set.
bool drain(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  if (::poll(&pfd, 1, 0) <= 0 || (pfd.revents & POLLIN) == 0) return false;
  std::uint64_t value = 0;
  return ::read(fd, &value, sizeof(value)) == static_cast<ssize_t>(sizeof(value));
}

// The scenario's clock: the time moves only when the run blocks or spins, and
// the events due meanwhile are applied as it passes them.
class ScenarioClock {
 public:
  ScenarioClock(EngineShared& shared, EngineSettings settings, std::vector<Event> events)
      : shared_(shared), settings_(settings), events_(std::move(events)) {
    for (const Event& e : events_) {
      if (e.kind() == "late") {
        stall_from_ = e.at;
        stall_ns_ = number(e.words.at(1)) * kUs;
      } else if (e.kind() == "fail") {
        fail_from_ = e.at;
        fail_armed_ = true;
      }
      give_up_at_ = std::max(give_up_at_, e.at + 1'000'000'000);
    }
  }

  // A run that keeps reading the clock without ever waiting is stuck: it is
  // stopped, and the scenario fails.
  [[nodiscard]] std::uint64_t now() const noexcept {
    if (++reads_ == kMaxReads) {
      ADD_FAILURE() << "the run stopped waiting (" << kMaxReads << " clock reads at " << t_ / kUs << " µs)";
      shared_.request_shutdown();
    }
    return t_;
  }
  // A wake-up sent before the block ends it at once; one sent by an event
  // while blocked ends it at the event's time. Without an eventfd nothing
  // wakes it, and it sleeps in chunks.
  void block(int fd, std::uint64_t ns, bool chunked) {
    if (fd >= 0 && drain(fd)) return;
    move_to(t_ + (fd < 0 && chunked ? std::min<std::uint64_t>(ns, 5'000'000) : ns), fd);
  }
  void pause() { move_to(t_ + kUs, -1); }

  // Applies the events up to `target` and stops there; with a wake fd, stops
  // early at an event that woke it.
  void move_to(std::uint64_t target, int wake_fd) {
    if (stall_ns_ != 0 && target >= stall_from_) {
      target += stall_ns_;
      stall_ns_ = 0;
    }
    for (; next_ < events_.size() && events_[next_].at <= target; ++next_) {
      t_ = std::max(t_, events_[next_].at);
      apply(events_[next_]);
      if (wake_fd >= 0 && drain(wake_fd)) {
        ++next_;
        return;
      }
    }
    t_ = target;
    if (t_ > give_up_at_ && !flag(shared_.shutdown)) {
      ADD_FAILURE() << "the run never ended";
      shared_.request_shutdown();
    }
  }

  [[nodiscard]] bool press_fails() const noexcept { return fail_armed_ && t_ >= fail_from_; }

 private:
  void apply(const Event& e) {
    using engine::TriggerEvent;
    if (e.kind() == "trigger" || e.kind() == "release") {
      engine::apply_trigger_event(shared_, emergency_, {TriggerEvent::Kind::Trigger, e.kind() == "trigger", e.at});
    } else if (e.kind() == "boost") {
      engine::apply_trigger_event(shared_, emergency_,
                                  {TriggerEvent::Kind::Boost, e.words.size() > 1 && e.words[1] == "on", e.at});
    } else if (e.kind() == "set") {
      set(settings_, {e.words.begin() + 1, e.words.end()});
      shared_.store_settings(settings_);
    } else if (e.kind() != "late" && e.kind() != "fail") {
      ADD_FAILURE() << "unknown event " << e.kind();
    }
  }

  EngineShared& shared_;
  EngineSettings settings_;
  std::vector<Event> events_;
  std::size_t next_ = 0;
  std::uint64_t t_ = 0;
  std::atomic<bool> emergency_{false};
  std::uint64_t stall_from_ = 0, stall_ns_ = 0;
  std::uint64_t fail_from_ = 0;
  bool fail_armed_ = false;
  std::uint64_t give_up_at_ = 0;
  static constexpr std::uint64_t kMaxReads = 5'000'000;
  mutable std::uint64_t reads_ = 0;
};

// The devices: every edge becomes a line of the log, at the clock's time.
class ScenarioOutput {
 public:
  ScenarioOutput(const ScenarioClock& clock, std::string& log) : clock_(clock), log_(log) {}
  long press(const FiringEdge& e) const {
    line(e, clock_.press_fails() ? "failed" : "");
    return clock_.press_fails() ? -ENODEV : kPressWritten;
  }
  void release(const FiringEdge& e) const { line(e, ""); }

 private:
  void line(const FiringEdge& e, std::string_view note) const {
    log_ += std::to_string(clock_.now() / kUs) + (e.press ? " press " : " release ") + name_of(e.code);
    if (e.press && e.lateness_ns != 0) log_ += " late " + std::to_string(e.lateness_ns / kUs);
    if (!note.empty()) log_ += std::string(" ") + std::string(note);
    log_ += "\n";
  }
  const ScenarioClock& clock_;
  std::string& log_;
};

std::string replay(std::string_view settings_text, std::string_view script) {
  EngineSettings settings = base_settings();
  set(settings, words(settings_text));
  std::vector<Event> events;
  for (const std::string_view line : lines(script)) {
    auto w = words(line);
    EXPECT_GE(w.size(), 2u) << line;
    if (w.size() < 2) continue;
    events.push_back({number(w[0]) * kUs, {w.begin() + 1, w.end()}});
  }
  const auto trigger = std::ranges::find_if(events, [](const Event& e) { return e.kind() == "trigger"; });
  EXPECT_NE(trigger, events.end()) << "a scenario starts with a trigger";
  if (trigger == events.end()) return {};
  const std::uint64_t start = trigger->at;

  EngineShared shared(settings);
  EXPECT_TRUE(shared.wake_fd.valid()) << "the worker's wake eventfd";
  WorkerState w;
  w.settings = shared.copy_settings(w.generation);
  ScenarioClock clock(shared, settings, std::move(events));
  std::string log;
  const ScenarioOutput out(clock, log);
  // The worker saw the trigger: what else happened by then is in place
  // before the run starts, the way the worker finds it after its idle wait.
  clock.move_to(start, -1);
  (void)drain(shared.wake_fd.get());
  (void)refresh_settings(shared, w);
  firing_run(shared, clock, out, w);
  // A press that could not be written stops the worker with its error.
  const bool failed = log.find(" failed\n") != std::string::npos;
  EXPECT_EQ(flag(shared.shutdown), failed);
  EXPECT_EQ(shared.last_output_error.load(), failed ? ENODEV : 0);
  return log;
}

struct Scenario {
  const char* name;
  const char* settings;  // changes to base_settings()
  const char* events;
  const char* edges;
};

const Scenario kScenarios[] = {
    {"the first press fires at the trigger; a release mid-hold lets the key go at once", "",
     "0 trigger\n"
     "21000 release\n",
     "0 press f\n"
     "2000 release f\n"
     "10000 press f\n"
     "12000 release f\n"
     "20000 press f\n"
     "21000 release f\n"},

    {"a run cut off before its first press presses nothing", "",
     "0 trigger\n"
     "0 release\n",
     ""},

    {"dual: the secondary runs half a period behind, and the end lets both go", "dual=1 hold=6000",
     "0 trigger\n"
     "25500 release\n",
     "0 press f\n"
     "5000 press btn_left\n"
     "6000 release f\n"
     "10000 press f\n"
     "11000 release btn_left\n"
     "15000 press btn_left\n"
     "16000 release f\n"
     "20000 press f\n"
     "21000 release btn_left\n"
     "25000 press btn_left\n"
     "25500 release f\n"
     "25500 release btn_left\n"},

    {"dual without a secondary key presses the primary alone", "dual=1 secondary=none",
     "0 trigger\n"
     "15000 release\n",
     "0 press f\n"
     "2000 release f\n"
     "10000 press f\n"
     "12000 release f\n"},

    // Boost is seen at the next edge: the press due at 20 ms still has the
    // plain plan; from then on both channels run at the ceiling's 5 ms, the
    // secondary half of that behind. Boost let go: the secondary's press in
    // progress ends, and the primary is back on 10 ms.
    {"boost brings in the secondary at the ceiling rate and drops it on release", "ceiling=200",
     "0 trigger\n"
     "13000 boost on\n"
     "33000 boost off\n"
     "41000 release\n",
     "0 press f\n"
     "2000 release f\n"
     "10000 press f\n"
     "12000 release f\n"
     "20000 press f\n"
     "22000 release f\n"
     "22500 press btn_left\n"
     "24500 release btn_left\n"
     "27500 press btn_left\n"
     "29500 release btn_left\n"
     "30000 press f\n"
     "32000 release f\n"
     "32500 press btn_left\n"
     "34500 release btn_left\n"
     "35000 press f\n"
     "37000 release f\n"},

    {"boost held at the trigger starts both channels boosted", "ceiling=200",
     "0 boost on\n"
     "0 trigger\n"
     "9000 release\n",
     "0 press f\n"
     "2000 release f\n"
     "2500 press btn_left\n"
     "4500 release btn_left\n"
     "5000 press f\n"
     "7000 release f\n"
     "7500 press btn_left\n"
     "9000 release btn_left\n"},

    // 100 ms apart at 10/s; at 45 ms the rate becomes 200/s: the press due at
    // 100 ms is pulled in to 20 µs after the change.
    {"a faster rate set mid-run pulls the pending press in", "kps=10",
     "0 trigger\n"
     "45000 set kps=200\n"
     "56000 release\n",
     "0 press f\n"
     "2000 release f\n"
     "45020 press f\n"
     "47020 release f\n"
     "50020 press f\n"
     "52020 release f\n"
     "55020 press f\n"
     "56000 release f\n"},

    {"a faster rate pulls the secondary in half its new period after the change", "kps=10 dual=1",
     "0 trigger\n"
     "20000 set kps=200\n"
     "28000 release\n",
     "0 press f\n"
     "2000 release f\n"
     "20020 press f\n"
     "22020 release f\n"
     "22500 press btn_left\n"
     "24500 release btn_left\n"
     "25020 press f\n"
     "27020 release f\n"
     "27500 press btn_left\n"
     "28000 release btn_left\n"},

    {"a slower rate set mid-run moves nothing already planned", "",
     "0 trigger\n"
     "5000 set kps=50\n"
     "41000 release\n",
     "0 press f\n"
     "2000 release f\n"
     "10000 press f\n"
     "12000 release f\n"
     "30000 press f\n"
     "32000 release f\n"},

    {"a rebinding mid-hold releases the held key as itself; the next press is the new key", "hold=6000",
     "0 trigger\n"
     "3000 set primary=e\n"
     "17000 release\n",
     "0 press f\n"
     "6000 release f\n"
     "10000 press e\n"
     "16000 release e\n"},

    {"the secondary key taken away mid-hold is released at once", "dual=1 hold=6000",
     "0 trigger\n"
     "7000 set secondary=none\n"
     "17000 release\n",
     "0 press f\n"
     "5000 press btn_left\n"
     "6000 release f\n"
     "7000 release btn_left\n"
     "10000 press f\n"
     "16000 release f\n"},

    {"dual switched on mid-run brings the secondary in half a period after the change", "",
     "0 trigger\n"
     "13000 set dual=1\n"
     "29000 release\n",
     "0 press f\n"
     "2000 release f\n"
     "10000 press f\n"
     "12000 release f\n"
     "18000 press btn_left\n"
     "20000 press f\n"
     "20000 release btn_left\n"
     "22000 release f\n"
     "28000 press btn_left\n"
     "29000 release btn_left\n"},

    // 200/s with the automatic hold: 3.8 ms of each 5 ms. A press 3 ms late
    // gives up half its hold and the grid keeps every slot.
    {"a stalled press catches up with its grid", "kps=200 hold=0",
     "0 trigger\n"
     "10000 late 3000\n"
     "19000 release\n",
     "0 press f\n"
     "3800 release f\n"
     "5000 press f\n"
     "8800 release f\n"
     "13000 press f late 3000\n"
     "14900 release f\n"
     "15000 press f\n"
     "18800 release f\n"},

    {"a press later than the catch-up limit restarts the grid from itself", "kps=200 hold=0",
     "0 trigger\n"
     "10000 late 25000\n"
     "41000 release\n",
     "0 press f\n"
     "3800 release f\n"
     "5000 press f\n"
     "8800 release f\n"
     "35000 press f late 25000\n"
     "38800 release f\n"
     "40000 press f\n"
     "41000 release f\n"},

    {"a press that cannot be written ends the run and lets the other channel go", "dual=1 hold=6000",
     "0 trigger\n"
     "9000 fail\n"
     "40000 release\n",
     "0 press f\n"
     "5000 press btn_left\n"
     "6000 release f\n"
     "10000 press f failed\n"
     "10000 release btn_left\n"},

    {"a secondary press that cannot be written lets the primary go", "dual=1 hold=6000",
     "0 trigger\n"
     "3000 fail\n"
     "40000 release\n",
     "0 press f\n"
     "5000 press btn_left failed\n"
     "5000 release f\n"},
};

void PrintTo(const Scenario& s, std::ostream* os) {
  *os << s.name;
}

class FiringScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(FiringScenario, Replays) {
  const Scenario& s = GetParam();
  EXPECT_TRUE(test::same_text(s.edges, replay(s.settings, s.events))) << s.name;
}

INSTANTIATE_TEST_SUITE_P(FiringStep, FiringScenario, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                           return test::test_name(info.param.name);
                         });

TEST(FiringStep, TellsTheNextEdgeAndItsDeadline) {
  EngineSettings s = base_settings();
  CadenceRng rng;
  FiringStep step;
  FiringOutput out = step.start(s, rng, 1'000'000, false);
  EXPECT_EQ(out.count, 0u);
  EXPECT_FALSE(out.done);
  EXPECT_EQ(out.next_channel, 0u);
  EXPECT_TRUE(out.next_press);
  EXPECT_EQ(out.deadline, 1'000'000u);

  // Woken early (a spurious return before the deadline): nothing is due.
  out = step.advance(s, rng, FiringInput{900'000, true, false, false});
  EXPECT_EQ(out.count, 0u);
  EXPECT_EQ(out.deadline, 1'000'000u);

  out = step.advance(s, rng, FiringInput{1'000'000, true, false, false});
  ASSERT_EQ(out.count, 1u);
  EXPECT_TRUE(out.edges[0].press);
  EXPECT_EQ(out.edges[0].interval_ns, 10'000'000u);
  EXPECT_DOUBLE_EQ(out.edges[0].rate, 100.0);
  EXPECT_FALSE(out.next_press);
  EXPECT_EQ(out.deadline, 3'000'000u);

  out = step.advance(s, rng, FiringInput{3'000'000, false, false, false});
  ASSERT_EQ(out.count, 1u);
  EXPECT_FALSE(out.edges[0].press);
  EXPECT_TRUE(out.done);
}

// Ping wave: every third press is followed by the breather; a new run starts
// its burst from the beginning.
TEST(FiringStep, PingWaveBurstStartsAfreshWithEveryRun) {
  EngineSettings s = base_settings();
  s.profile = 2;
  s.wave_burst_count = 3;
  s.wave_flush_us = 7000;
  CadenceRng rng;
  rng.burst = {2, 1};  // left over from an earlier run
  FiringStep step;
  std::vector<std::uint64_t> intervals;
  FiringOutput out = step.start(s, rng, 0, false);
  std::uint64_t now = 0;
  while (intervals.size() < 4) {
    now = out.deadline;
    out = step.advance(s, rng, FiringInput{now, true, false, false});
    for (std::uint8_t i = 0; i < out.count; ++i) {
      if (out.edges[i].press) intervals.push_back(out.edges[i].interval_ns);
    }
  }
  EXPECT_EQ(intervals, (std::vector<std::uint64_t>{10'000'000, 10'000'000, 17'000'000, 10'000'000}));
}

}  // namespace
}  // namespace kv::engine
