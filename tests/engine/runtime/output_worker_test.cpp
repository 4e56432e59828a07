#include "engine/runtime/output_worker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <thread>
#include <vector>

#include "engine/runtime/engine_shared.h"
#include "pipe_recorder.h"
#include "platform/clock.h"
#include "support/eventually.h"

// These tests check what the worker writes and in which order on a noisy,
// shared machine: tolerances are wide on purpose; speed lives in bench/.

namespace kv::engine {

using platform::now_ns;
namespace {

using testing::Edge;
using testing::PipeRecorder;

constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint16_t kKeyF = 33;
constexpr std::uint16_t kBtnLeft = 0x110;

enum : std::uint8_t { kClash = 3, kRaw = 5 };

EngineSettings base_settings(std::uint8_t profile, double kps, std::uint32_t hold_us, bool dual) {
  EngineSettings s;
  s.profile = profile;
  s.kps = kps;
  s.ceiling_kps = kps > 10 ? kps : 10;
  s.hold_us = hold_us;
  s.dual = dual;
  s.primary_code = kKeyF;
  s.secondary_code = kBtnLeft;
  s.spin_us = 200;
  // As shipped: the worker tunes itself (FIFO, pinning, memory locking) where allowed.
  s.realtime = true;
  return s;
}

void sleep_ms(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::vector<Edge> of(const std::vector<Edge>& edges, std::uint16_t code, std::int32_t value) {
  std::vector<Edge> out;
  for (const Edge& e : edges)
    if (e.code == code && e.value == value) out.push_back(e);
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<double> gaps_ms(const std::vector<Edge>& presses) {
  std::vector<double> out;
  for (std::size_t i = 1; i < presses.size(); ++i)
    out.push_back(static_cast<double>(presses[i].at_ns - presses[i - 1].at_ns) / 1e6);
  return out;
}

// Every edge is a well-formed record; per code, presses and releases
// alternate starting with a press, and the last edge of each code is a release.
void expect_balanced(const std::vector<Edge>& edges) {
  for (const std::uint16_t code : {kKeyF, kBtnLeft}) {
    std::int32_t expect = 1;
    for (const Edge& e : edges) {
      ASSERT_TRUE(e.well_formed);
      ASSERT_EQ(e.type, 1);
      if (e.code != code) continue;
      ASSERT_EQ(e.value, expect) << "code " << code;
      expect ^= 1;
    }
    EXPECT_EQ(expect, 1) << "code " << code << " left held";
  }
}

// The worker tunes itself before it idles (priority, pinning, and mlockall,
// which can take a while in a process that has run many threads): activating
// it earlier would time its set-up, not its cadence.
void await_set_up(const EngineShared& shared) {
  ASSERT_TRUE(test::eventually([&] { return shared.rt_priority.load() != 0; }, std::chrono::seconds(3),
                               std::chrono::milliseconds(1)))
      << "the worker did not finish its set-up within 3 s";
}

struct Rig {
  explicit Rig(const EngineSettings& s, bool with_mouse = false, bool with_eventfd = true)
      : shared(std::make_shared<EngineShared>(s, with_eventfd)) {
    engine::OutputContext ctx(keyboard.take_write_end(), with_mouse ? mouse.take_write_end() : platform::UniqueFd(),
                              false);
    auto started = start_worker(shared, std::move(ctx));
    EXPECT_TRUE(started.has_value());
    if (started) worker = std::move(*started);
    if (!with_mouse) (void)mouse.take_write_end();  // let its reader see the end
  }
  void stop() { worker.stop(); }

  PipeRecorder keyboard;
  PipeRecorder mouse;
  std::shared_ptr<EngineShared> shared;
  WorkerHandle worker;
};

TEST(OutputWorker, ClashSingleChannelGrid) {
  Rig rig(base_settings(kClash, 80, 4000, false));
  await_set_up(*rig.shared);
  const std::uint64_t start = now_ns();
  rig.shared->set_active(true, start);
  sleep_ms(260);
  rig.shared->set_active(false);
  rig.stop();

  const auto edges = rig.keyboard.all_edges();
  expect_balanced(edges);
  const auto presses = of(edges, kKeyF, 1);
  const auto releases = of(edges, kKeyF, 0);
  ASSERT_GE(presses.size(), 10u);
  EXPECT_LE(presses.size(), 23u);
  EXPECT_TRUE(of(edges, kBtnLeft, 1).empty());
  EXPECT_LT(presses[0].at_ns - start, 5 * kMs) << "the first press fires at the run start";
  EXPECT_NEAR(median(gaps_ms(presses)), 12.5, 0.5);
  // Drift-free: presses stay on the grid instead of each starting a new period
  // from the previous (late) one, so early and late presses share one anchor.
  std::vector<double> residual;
  for (std::size_t k = 0; k < presses.size(); ++k)
    residual.push_back(static_cast<double>(presses[k].at_ns - start) / 1e6 - 12.5 * static_cast<double>(k));
  const std::size_t third = residual.size() / 3;
  const double early = median({residual.begin(), residual.begin() + third});
  const double late = median({residual.end() - third, residual.end()});
  EXPECT_NEAR(late, early, 2.0);
  std::vector<double> holds;
  for (std::size_t i = 0; i < std::min(presses.size(), releases.size()); ++i)
    holds.push_back(static_cast<double>(releases[i].at_ns - presses[i].at_ns) / 1e6);
  EXPECT_NEAR(median(holds), 4.0, 0.5);

  const StatsWindow w = take_window(*rig.shared, false);
  EXPECT_EQ(w.presses_primary, presses.size());
  EXPECT_EQ(w.presses_secondary, 0u);
  EXPECT_GT(w.latency.t2f_us, 0.0);
  EXPECT_LT(w.latency.t2f_us, 5000.0);
}

TEST(OutputWorker, DualChannelInterleavesHalfAPeriodBehindOnTheMouse) {
  Rig rig(base_settings(kRaw, 240, 0, true), /*with_mouse=*/true);
  await_set_up(*rig.shared);
  rig.shared->set_active(true);
  sleep_ms(300);
  rig.shared->set_active(false);
  rig.stop();

  const auto kb = rig.keyboard.all_edges();
  const auto mouse = rig.mouse.all_edges();
  expect_balanced(kb);
  expect_balanced(mouse);
  EXPECT_TRUE(of(kb, kBtnLeft, 1).empty()) << "mouse buttons go to the mouse device";
  EXPECT_TRUE(of(mouse, kKeyF, 1).empty());
  const auto p = of(kb, kKeyF, 1);
  const auto s = of(mouse, kBtnLeft, 1);
  ASSERT_GE(p.size(), 36u);
  EXPECT_LE(p.size(), 80u);
  EXPECT_LE(std::max(p.size(), s.size()) - std::min(p.size(), s.size()), 1u);
  EXPECT_NEAR(median(gaps_ms(p)), 1000.0 / 240, 0.3);
  EXPECT_NEAR(median(gaps_ms(s)), 1000.0 / 240, 0.3);
}

TEST(OutputWorker, ReleasesTheHeldKeyWhenTheTriggerClears) {
  Rig rig(base_settings(kClash, 1, 500000, false));  // each press held 500 ms
  await_set_up(*rig.shared);
  rig.shared->set_active(true);
  sleep_ms(20);
  const std::uint64_t cleared = now_ns();
  rig.shared->set_active(false);
  sleep_ms(120);
  const auto edges = rig.keyboard.edges();
  rig.stop();

  ASSERT_EQ(edges.size(), 2u) << "one press, one release, nothing after the trigger cleared";
  EXPECT_EQ(edges[0].value, 1);
  EXPECT_EQ(edges[1].value, 0);
  EXPECT_LT(edges[1].at_ns - cleared, 100 * kMs) << "long before the 500 ms hold ends";
  EXPECT_EQ(rig.shared->busy.load(), 0);
}

TEST(OutputWorker, LiveRateChangePullsThePendingPressIn) {
  Rig rig(base_settings(kRaw, 10, 0, false));  // 100 ms period, 16 ms automatic hold
  await_set_up(*rig.shared);
  rig.shared->set_active(true);
  sleep_ms(45);  // first press released at 16 ms; the next is due at 100 ms
  EXPECT_LE(of(rig.keyboard.edges(), kKeyF, 1).size(), 1u);
  const std::uint64_t changed = now_ns();
  rig.shared->store_settings(base_settings(kRaw, 200, 0, false));
  sleep_ms(40);
  rig.shared->set_active(false);
  rig.stop();

  const auto presses = of(rig.keyboard.all_edges(), kKeyF, 1);
  ASSERT_GE(presses.size(), 4u);
  EXPECT_LT(presses[1].at_ns - changed, 30 * kMs) << "instead of waiting out the old gap (about 55 ms)";
  EXPECT_NEAR(median(gaps_ms({presses.begin() + 1, presses.end()})), 5.0, 0.5);
}

TEST(OutputWorker, TapWhileIdleIsOne16msPress) {
  EngineSettings s = base_settings(kClash, 80, 4000, true);
  Rig rig(s);
  await_set_up(*rig.shared);
  // What the trigger watcher does for a short press.
  const std::uint64_t tapped = now_ns();
  rig.shared->trigger_time = tapped;
  rig.shared->t2f_pending = 1;
  rig.shared->tap = 1;
  rig.shared->wake();
  sleep_ms(80);
  rig.stop();

  const auto edges = rig.keyboard.all_edges();
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_EQ(edges[0].code, kKeyF);
  EXPECT_EQ(edges[0].value, 1);
  EXPECT_EQ(edges[1].value, 0);
  // Arrival stamps can be late but never early: the press was written after
  // `tapped`, so a release stamped less than 16 ms after it came early. (The
  // difference of the two stamps is no lower bound: a late press stamp shrinks it.)
  EXPECT_GE(edges[1].at_ns - tapped, 16 * kMs);
  EXPECT_LT(static_cast<double>(edges[1].at_ns - edges[0].at_ns) / 1e6, 30.0);
  const StatsWindow w = take_window(*rig.shared, false);
  EXPECT_EQ(w.presses_total, 1u);
  EXPECT_EQ(w.latency.max_us, 0.0) << "a tap is recorded with lateness 0";
  EXPECT_GT(w.latency.t2f_us, 0.0);
}

TEST(OutputWorker, BoostBringsInTheSecondaryAndDropsItOnRelease) {
  Rig rig(base_settings(kClash, 50, 8000, false));  // 20 ms period, dual off, secondary code set
  await_set_up(*rig.shared);
  rig.shared->set_active(true);
  sleep_ms(50);
  EXPECT_TRUE(of(rig.keyboard.edges(), kBtnLeft, 1).empty());
  const std::uint64_t boosted = now_ns();
  rig.shared->boost = 1;
  rig.shared->wake();
  sleep_ms(60);
  rig.shared->boost = 0;
  const std::uint64_t unboosted = now_ns();
  sleep_ms(60);
  rig.shared->set_active(false);
  rig.stop();

  const auto edges = rig.keyboard.all_edges();
  expect_balanced(edges);
  const auto s_press = of(edges, kBtnLeft, 1);
  const auto s_release = of(edges, kBtnLeft, 0);
  ASSERT_FALSE(s_press.empty());
  ASSERT_FALSE(s_release.empty());
  const auto ms_after = [](std::uint64_t t, std::uint64_t since) {
    return (static_cast<double>(t) - static_cast<double>(since)) / 1e6;
  };
  // It joins about half a period after the boost is seen at the next loop turn.
  EXPECT_GT(ms_after(s_press.front().at_ns, boosted), 0.0);
  EXPECT_LT(ms_after(s_press.front().at_ns, boosted), 40.0);
  EXPECT_GE(s_press.size(), 2u);
  // Boost is sampled once per loop turn: at most the press already being waited
  // for lands after the release, and the secondary is let go at the next turn.
  const auto late =
      std::count_if(s_press.begin(), s_press.end(), [&](const Edge& e) { return ms_after(e.at_ns, unboosted) > 0.5; });
  EXPECT_LE(late, 1);
  EXPECT_LT(ms_after(s_release.back().at_ns, unboosted), 35.0);
}

// A device whose every write fails with EPIPE: a pipe without a reader.
// SIGPIPE is ignored while it lives.
class BrokenPipe {
 public:
  BrokenPipe() {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old_);
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    write_end_.reset(fds[1]);
  }
  BrokenPipe(const BrokenPipe&) = delete;
  BrokenPipe& operator=(const BrokenPipe&) = delete;
  ~BrokenPipe() { ::sigaction(SIGPIPE, &old_, nullptr); }
  platform::UniqueFd take_write_end() { return std::move(write_end_); }

 private:
  struct sigaction old_ = {};
  platform::UniqueFd write_end_;
};

TEST(OutputWorker, FailedPressWriteEndsTheWorker) {
  BrokenPipe keyboard;
  PipeRecorder mouse;
  auto shared = std::make_shared<EngineShared>(base_settings(kRaw, 100, 0, true));
  auto worker = start_worker(shared, engine::OutputContext(keyboard.take_write_end(), mouse.take_write_end(), false));
  ASSERT_TRUE(worker.has_value());
  shared->set_active(true);
  EXPECT_TRUE(test::eventually([&] { return mouse.closed(); }, std::chrono::seconds(1)))
      << "the worker ended and dropped its devices";
  EXPECT_EQ(shared->shutdown.load(), 1);
  EXPECT_EQ(shared->last_output_error.load(), EPIPE);
  EXPECT_TRUE(mouse.edges().empty()) << "the secondary never pressed";
  EXPECT_EQ(take_window(*shared, false).presses_total, 0u);
  worker->stop();
}

// The secondary's press fails while the primary's key is down (its hold
// outlasts the half period): the worker lets the primary go before it ends.
TEST(OutputWorker, FailedSecondaryPressReleasesThePrimary) {
  BrokenPipe mouse;
  PipeRecorder keyboard;
  auto shared = std::make_shared<EngineShared>(base_settings(kClash, 100, 8000, true));
  auto worker = start_worker(shared, engine::OutputContext(keyboard.take_write_end(), mouse.take_write_end(), false));
  ASSERT_TRUE(worker.has_value());
  await_set_up(*shared);
  shared->set_active(true);
  const std::vector<Edge> edges = keyboard.all_edges();
  EXPECT_TRUE(keyboard.closed()) << "the worker ended and dropped its devices";
  ASSERT_EQ(edges.size(), 2u) << "one press of F and its release";
  expect_balanced(edges);
  EXPECT_EQ(shared->shutdown.load(), 1);
  EXPECT_EQ(shared->last_output_error.load(), EPIPE);
  worker->stop();
}

TEST(OutputWorker, RunsWithoutAWakeEventfd) {
  Rig rig(base_settings(kClash, 80, 4000, false), false, /*with_eventfd=*/false);
  ASSERT_FALSE(rig.shared->wake_fd.valid());
  await_set_up(*rig.shared);
  const std::uint64_t start = now_ns();
  rig.shared->set_active(true, start);
  sleep_ms(100);
  const std::uint64_t cleared = now_ns();
  rig.shared->set_active(false);
  sleep_ms(30);
  const auto before_stop = rig.keyboard.edges();
  rig.stop();

  expect_balanced(rig.keyboard.all_edges());
  const auto presses = of(before_stop, kKeyF, 1);
  ASSERT_GE(presses.size(), 5u);
  EXPECT_LT(presses[0].at_ns - start, 15 * kMs) << "idle polls every 5 ms without the eventfd";
  for (const Edge& e : presses) EXPECT_LT(e.at_ns, cleared + 2 * kMs);
}

TEST(OutputWorker, MeasuringVariantCountsWithoutWriting) {
  auto shared = std::make_shared<EngineShared>(base_settings(kRaw, 500, 0, true));
  auto worker = start_measuring_worker(shared);
  ASSERT_TRUE(worker.has_value());
  await_set_up(*shared);
  shared->set_active(true);
  sleep_ms(200);
  shared->set_active(false);
  worker->stop();
  const StatsWindow w = take_window(*shared, false);
  EXPECT_GE(w.presses_primary, 60u);
  EXPECT_LE(w.presses_primary, 110u);
  EXPECT_LE(std::max(w.presses_primary, w.presses_secondary) - std::min(w.presses_primary, w.presses_secondary), 1u);
}

}  // namespace
}  // namespace kv::engine
