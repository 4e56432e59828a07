#include "engine/core/firing_step.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/key_names.h"
#include "support/scenario_text.h"

// Firing runs replayed through the pure step: a scenario is a list of timed
// events, "<µs> <event>", and the edges it must produce, "<µs> press|release
// <key>". The replay plays the worker's part the way the worker does: it
// waits for the step's deadline, a settings change or the end of the run cut
// the wait short, a boost change is seen at the next wake-up, and every edge
// the step hands back is written at the wake-up time.
//
// Events: trigger (the run starts), release (the run ends: a trigger release,
// an emergency stop, a pause and a shutdown all end it so), boost on|off,
// set <key>=<value>… (a live settings change), late <µs> (the next wake-up
// due at or after this time comes that much after its deadline: a stall),
// fail (the next press at or after this time cannot be written).

namespace kv::engine {
namespace {

constexpr std::uint64_t kUs = 1000;

using test::lines;
using test::number;
using test::words;

std::uint16_t code_of(std::string_view name) {
  const auto b = input::parse_key_name(name);
  return b ? b->code : 0;
}

std::string name_of(std::uint16_t code) {
  for (const auto& row : input::kKeyNameTable) {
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
  s.primary_code = input::kKeyF;
  s.secondary_code = input::kBtnLeft;
  s.dual = false;
  return s;
}

struct Event {
  std::uint64_t at = 0;  // ns
  std::vector<std::string_view> words;
  [[nodiscard]] std::string_view kind() const { return words.empty() ? std::string_view() : words[0]; }
  // A settings change wakes the worker's wait; so does the end of the run.
  [[nodiscard]] bool ends_wait() const { return kind() == "set" || kind() == "release"; }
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

  bool boost = false;
  bool running = true;
  bool changed = false;
  // Stalls and write failures are known ahead: they act on the first wake-up
  // or press at or after their time.
  std::uint64_t stall_from = 0, stall_ns = 0;
  std::uint64_t fail_from = 0;
  bool fail_armed = false;
  for (const Event& e : events) {
    if (e.kind() == "late") {
      stall_from = e.at;
      stall_ns = number(e.words.at(1)) * kUs;
    } else if (e.kind() == "fail") {
      fail_from = e.at;
      fail_armed = true;
    }
  }
  std::size_t next = 0;
  const auto apply_until = [&](std::uint64_t t) {
    for (; next < events.size() && events[next].at <= t; ++next) {
      const Event& e = events[next];
      if (e.kind() == "boost") {
        boost = e.words.size() > 1 && e.words[1] == "on";
      } else if (e.kind() == "set") {
        set(settings, {e.words.begin() + 1, e.words.end()});
        changed = true;
      } else if (e.kind() == "release") {
        running = false;
      } else if (e.kind() != "trigger" && e.kind() != "late" && e.kind() != "fail") {
        ADD_FAILURE() << "unknown event " << e.kind();
      }
    }
  };

  std::string log;
  const auto edge_line = [&](std::uint64_t t, const FiringEdge& e, std::string_view note = {}) {
    log += std::to_string(t / kUs) + (e.press ? " press " : " release ") + name_of(e.code);
    if (e.press && e.lateness_ns != 0) log += " late " + std::to_string(e.lateness_ns / kUs);
    if (!note.empty()) log += std::string(" ") + std::string(note);
    log += "\n";
  };
  FiringStep step;
  // What the worker's write does with the step's edges; false once a press failed.
  const auto write = [&](const FiringOutput& out, std::uint64_t t) {
    for (std::uint8_t i = 0; i < out.count; ++i) {
      const FiringEdge& e = out.edges[i];
      if (!e.press || !fail_armed || t < fail_from) {
        edge_line(t, e);
        continue;
      }
      edge_line(t, e, "failed");
      for (std::uint8_t j = i + 1; j < out.count; ++j) {
        if (out.edges[j].channel != e.channel) edge_line(t, out.edges[j]);
      }
      const FiringOutput rest = step.abandon(e.channel);
      EXPECT_TRUE(rest.done);
      for (std::uint8_t j = 0; j < rest.count; ++j) edge_line(t, rest.edges[j]);
      return false;
    }
    return true;
  };

  std::size_t first = 0;
  while (first < events.size() && events[first].kind() != "trigger") ++first;
  EXPECT_LT(first, events.size()) << "a scenario starts with a trigger";
  if (first == events.size()) return log;
  std::uint64_t now = events[first].at;
  apply_until(now);
  changed = false;
  CadenceRng rng;
  FiringOutput out = step.start(settings, rng, now, boost);
  for (int turn = 0; write(out, now) && !out.done; ++turn) {
    if (turn > 10'000) {
      ADD_FAILURE() << "the run never ended";
      break;
    }
    std::uint64_t wake = std::max(out.deadline, now);
    if (stall_ns != 0 && wake >= stall_from) {
      wake += stall_ns;
      stall_ns = 0;
    }
    for (std::size_t i = next; i < events.size() && events[i].at <= wake; ++i) {
      if (events[i].ends_wait()) {
        wake = std::max(events[i].at, now);
        break;
      }
    }
    now = wake;
    changed = false;
    apply_until(now);
    out = step.advance(settings, rng, FiringInput{now, running, boost, changed});
  }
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

TEST(FiringStep, Scenarios) {
  for (const Scenario& s : kScenarios) {
    EXPECT_TRUE(test::same_text(s.edges, replay(s.settings, s.events))) << s.name;
  }
}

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
