// Cadence comparison: the engine's output worker against a reference emitter
// that does what common autoclickers do (write an edge, then sleep relative to
// now), both writing 48-byte records into a pipe whose reader stamps arrivals.
//
//   build/bench/bench_cadence [seconds-per-run] [--presses N] [--block-us N] [--no-budget]
//                             [--t2f-only] [--writer-cpu N]
//
// For each rate (presses/s per channel, two channels) it prints the delivered
// rate against the target, lateness against the ideal grid as seen by the sink,
// the engine's own lateness statistics, missed slots and the CPU time the
// emitting threads used per second; raw 10000/s is also run single channel.
// Then trigger-to-fire as a distribution: N trigger presses per rate (default
// 500) written into the trigger watcher's input, each timed from the write to
// the first press at the sink, beside the floor of this machine: one thread of
// the worker's priority blocked in read that writes a press as soon as the
// trigger arrives. Engine and floor take turns press by press; the trigger is
// written from a processor other than the sink reader's (--writer-cpu N picks one).
//
// It says which user ran it, how the worker got its priority (set by the
// program, granted by RealtimeKit, or nothing) and the load average, so runs
// as root and as a desktop user can be put side by side (bench/cadence_users.sh).

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/cadence_rng.h"
#include "engine/linux_input/output_context.h"
#include "engine/linux_input/raw_syscall.h"
#include "engine/runtime/engine_shared.h"
#include "engine/runtime/output_worker.h"
#include "engine/runtime/realtime_kit.h"
#include "engine/runtime/scheduling.h"
#include "engine/runtime/trigger_watcher.h"
#include "platform/clock.h"

namespace {

using namespace kv::engine;
using kv::platform::clock_entropy;
using kv::platform::now_ns;
using kv::platform::sleep_for;

constexpr std::uint16_t kPrimary = 33;       // KEY_F
constexpr std::uint16_t kSecondary = 0x110;  // BTN_LEFT
constexpr std::uint16_t kTrigger = 276;      // BTN_EXTRA

// How the run tunes the worker's budget (the default is what the engine ships).
struct Tuning {
  bool run_budget = true;
  std::int64_t min_block_ns = RunBudget::kDefaultBlockNs;
};
Tuning g_tuning;
std::string g_worker_priority = "-";
std::string g_reader_priority = "-";
std::atomic<int> g_reader_cpu{-1};  // where the sink readers run

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct Arrival {
  std::uint64_t at_ns;
  std::uint16_t code;
  std::int32_t value;
};

std::uint64_t cpu_ns(int who) {
  rusage ru{};
  getrusage(who, &ru);
  const auto tv = [](const timeval& t) {
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(t.tv_usec) * 1000ull;
  };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

// The pipe and its reader. The reader runs at a real-time priority where
// allowed so that arrival stamps measure the emitter, not the reader's queue.
class Sink {
 public:
  // With `notify`, every batch that holds a press is signalled on an eventfd
  // (the trigger-to-fire driver waits on it).
  explicit Sink(std::size_t expected, bool notify = false) {
    if (notify) notify_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    (void)fcntl(write_fd_, F_SETPIPE_SZ, 1 << 20);
    arrivals_.reserve(expected);
    reader_ = std::thread([this] { read_loop(); });
  }
  ~Sink() {
    if (write_fd_ >= 0) close(write_fd_);
    if (reader_.joinable()) reader_.join();
    close(read_fd_);
    if (notify_fd_ >= 0) close(notify_fd_);
  }
  // Forgets presses signalled so far.
  void forget_presses() {
    first_press_at_.store(0, std::memory_order_release);
    std::uint64_t v = 0;
    while (read(notify_fd_, &v, sizeof(v)) > 0) {
    }
  }
  // Waits up to `timeout_ms` for a press to arrive; the arrival stamp of the
  // first one since forget_presses, or 0.
  std::uint64_t wait_press(int timeout_ms) {
    pollfd pfd{notify_fd_, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0) return 0;
    std::uint64_t v = 0;
    (void)!read(notify_fd_, &v, sizeof(v));
    return first_press_at_.load(std::memory_order_acquire);
  }
  // Waits up to `timeout_ms` until `count` presses in all have arrived.
  void await_presses(std::uint64_t count, int timeout_ms) const {
    for (int i = 0; i < timeout_ms * 10 && presses_seen_.load(std::memory_order_acquire) < count; ++i)
      sleep_for(100'000);
  }
  // Gives the write end away (to an OutputContext); the caller must close it.
  int release_write_fd() { return std::exchange(write_fd_, -1); }
  int write_fd() const { return write_fd_; }
  void close_write_fd() {
    if (write_fd_ >= 0) close(std::exchange(write_fd_, -1));
  }
  // After every writer closed: joins the reader and returns what arrived.
  const std::vector<Arrival>& finish(std::uint64_t& reader_cpu_ns) {
    reader_.join();
    reader_cpu_ns = reader_cpu_;
    return arrivals_;
  }

 private:
  void read_loop() {
    sched_param param{};
    param.sched_priority = 70;
    long cpu = sysconf(_SC_NPROCESSORS_ONLN) - 1;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) {
      g_reader_priority = "SCHED_FIFO 70 beside the worker";
    } else {
      // A desktop user: the reader cannot outrank the worker, so it must not
      // share its processor (a spinning worker would hold the stamps back).
      cpu = 0;
      g_reader_priority = "normal priority on processor 0";
      if (auto kit = RealtimeKit::connect()) {
        if (auto limits = kit->limits(); limits && limits->max_realtime_priority > 0 &&
                                         cap_rttime(limits->rttime_usec_max) &&
                                         kit->make_thread_realtime(gettid(), limits->max_realtime_priority)) {
          g_reader_priority =
              "SCHED_FIFO " + std::to_string(limits->max_realtime_priority) + " (RealtimeKit) on processor 0";
        }
      }
    }
    // Beside the engine's worker (pinned to the highest processor) where it
    // outranks it: on virtual machines a cross-processor wake-up costs tens of
    // µs, a same-processor one a few. The reader then briefly preempts the
    // worker at each edge, which only makes the engine's figures more
    // conservative.
    {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(static_cast<int>(cpu), &set);
      if (pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0) g_reader_cpu = static_cast<int>(cpu);
    }
    std::vector<unsigned char> buf(48 * 256);
    std::size_t carry = 0;
    for (;;) {
      const ssize_t n = read(read_fd_, buf.data() + carry, buf.size() - carry);
      const std::uint64_t at = now_ns();
      if (n <= 0) break;
      std::size_t have = carry + static_cast<std::size_t>(n), off = 0;
      bool pressed = false;
      for (; have - off >= 48; off += 48) {
        Arrival a{at, 0, 0};
        std::memcpy(&a.code, &buf[off + 18], 2);
        std::memcpy(&a.value, &buf[off + 20], 4);
        arrivals_.push_back(a);
        pressed = pressed || a.value == 1;
        if (a.value == 1) presses_seen_.fetch_add(1, std::memory_order_acq_rel);
      }
      if (pressed && notify_fd_ >= 0) {
        std::uint64_t none = 0;
        (void)first_press_at_.compare_exchange_strong(none, at, std::memory_order_acq_rel);
        const std::uint64_t one = 1;
        (void)!write(notify_fd_, &one, sizeof(one));
      }
      carry = have - off;
      std::memmove(buf.data(), buf.data() + off, carry);
    }
    reader_cpu_ = cpu_ns(RUSAGE_THREAD);
  }

  int read_fd_ = -1, write_fd_ = -1;
  int notify_fd_ = -1;
  std::atomic<std::uint64_t> first_press_at_{0};  // since forget_presses
  std::atomic<std::uint64_t> presses_seen_{0};
  std::vector<Arrival> arrivals_;
  std::uint64_t reader_cpu_ = 0;
  std::thread reader_;
};

struct Row {
  std::string emitter;
  double target = 0;
  double delivered = 0;                                           // presses per second per channel
  double sink_p50 = 0, sink_p95 = 0, sink_p99 = 0, sink_max = 0;  // µs
  bool has_engine_stats = false;
  StatsWindow engine{};
  std::uint64_t sink_missed = 0;  // presses later than half a period behind their grid slot
  std::uint64_t short_count = 0;  // slots that never got a press
  std::uint64_t expected = 0;     // grid slots in the run
  double cpu_pct = 0;             // emitter CPU per second, % of one core
};

double pct(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const double k = std::ceil(static_cast<double>(v.size()) * p) - 1;
  return v[static_cast<std::size_t>(std::clamp(k, 0.0, static_cast<double>(v.size() - 1)))];
}

// Sink-side figures: each channel's k-th press against the ideal grid slot
// t0 + offset + k x period.
void score(Row& row, const std::vector<Arrival>& arrivals, std::uint64_t t0, std::uint64_t t_end,
           std::uint64_t period_ns, int channels = 2) {
  std::vector<double> late_us;
  std::uint64_t presses = 0, expected = 0;
  double rate_sum = 0;
  for (int c = 0; c < channels; ++c) {
    const std::uint16_t code = c == 0 ? kPrimary : kSecondary;
    const std::uint64_t offset = c == 0 ? 0 : period_ns / 2;
    std::uint64_t k = 0, first = 0, last = 0;
    for (const Arrival& a : arrivals) {
      if (a.code != code || a.value != 1 || a.at_ns > t_end) continue;
      if (k == 0) first = a.at_ns;
      last = a.at_ns;
      const std::uint64_t slot = t0 + offset + k * period_ns;
      const std::uint64_t late = a.at_ns > slot ? a.at_ns - slot : 0;
      late_us.push_back(static_cast<double>(late) / 1000.0);
      if (late > period_ns / 2) ++row.sink_missed;
      ++k;
    }
    presses += k;
    // The delivered cadence: presses per second between the channel's first and
    // last press, free of the +-1 press quantisation of counting in a window.
    if (k > 1) rate_sum += static_cast<double>(k - 1) / (static_cast<double>(last - first) / 1e9);
    if (t_end > t0 + offset) expected += (t_end - t0 - offset + period_ns - 1) / period_ns;
  }
  std::sort(late_us.begin(), late_us.end());
  row.sink_p50 = pct(late_us, 0.5);
  row.sink_p95 = pct(late_us, 0.95);
  row.sink_p99 = pct(late_us, 0.99);
  row.sink_max = late_us.empty() ? 0 : late_us.back();
  row.delivered = rate_sum / channels;
  row.short_count = expected > presses ? expected - presses : 0;
  row.expected = expected;
}

EngineSettings engine_settings(double rate, bool dual = true) {
  EngineSettings s;
  s.profile = 5;  // raw: the configured rate, no frame lock or pauses
  s.kps = rate;
  s.ceiling_kps = std::max(rate, 10.0);
  s.hold_us = 0;
  s.spin_us = 200;
  s.dual = dual;
  s.primary_code = kPrimary;
  s.secondary_code = dual ? kSecondary : 0;
  s.realtime = true;
  return s;
}

std::shared_ptr<EngineShared> make_shared_state(const EngineSettings& settings) {
  auto shared = std::make_shared<EngineShared>(settings);
  shared->tuning.run_budget = g_tuning.run_budget;
  shared->tuning.min_block_ns = g_tuning.min_block_ns;
  return shared;
}

// Waits for the worker's priority set-up (a RealtimeKit round trip) and notes it.
void await_priority(const EngineShared& shared) {
  for (int i = 0; i < 3000 && shared.rt_priority.load(std::memory_order_acquire) == 0; ++i) sleep_for(1'000'000);
  g_worker_priority = describe_priority(decode_priority(shared.rt_priority.load(std::memory_order_acquire)));
}

Row run_engine(double rate, double seconds, bool dual = true) {
  Row row;
  row.emitter = dual ? "engine" : "engine-1";
  row.target = rate;
  Sink sink(static_cast<std::size_t>(rate * seconds * 4 * 1.2) + 1024);
  auto shared = make_shared_state(engine_settings(rate, dual));
  auto worker = start_worker(shared, kv::engine::OutputContext(kv::platform::UniqueFd(sink.release_write_fd()),
                                                               kv::platform::UniqueFd(), false));
  if (!worker) {
    std::fprintf(stderr, "%s\n", worker.error().c_str());
    std::exit(1);
  }
  await_priority(*shared);
  sleep_for(20'000'000);
  const std::uint64_t cpu0 = cpu_ns(RUSAGE_SELF);
  const std::uint64_t t0 = now_ns();
  shared->set_active(true, t0);
  sleep_for(static_cast<std::uint64_t>(seconds * 1e9));
  shared->set_active(false);
  const std::uint64_t t_end = now_ns();
  const std::uint64_t cpu1 = cpu_ns(RUSAGE_SELF);
  worker->stop();
  std::uint64_t reader_cpu = 0;
  const auto& arrivals = sink.finish(reader_cpu);
  row.cpu_pct =
      (static_cast<double>(cpu1 - cpu0) - static_cast<double>(reader_cpu)) / static_cast<double>(t_end - t0) * 100.0;
  row.engine = take_window(*shared, false);
  row.has_engine_stats = true;
  CadenceRng rng;
  const SlotPlan plan = next_slot(engine_settings(rate, dual), rng, 0, false, 0, false);
  // The engine anchors its grid where the run starts, after waking up (the
  // trigger-to-fire time it reports); the sink measures from that anchor.
  const auto t2f = static_cast<std::uint64_t>(row.engine.latency.t2f_us * 1000.0);
  score(row, arrivals, t0 + t2f, t_end, plan.interval_ns, dual ? 2 : 1);
  return row;
}

// What a typical autoclicker does: press, sleep the hold, release, sleep the
// rest of the period, each sleep relative to now, one thread per channel.
Row run_reference(double rate, double seconds) {
  Row row;
  row.emitter = "reference";
  row.target = rate;
  CadenceRng rng;
  const SlotPlan plan = next_slot(engine_settings(rate), rng, 0, false, 0, false);
  const auto period = std::chrono::nanoseconds(plan.interval_ns);
  const auto hold = std::chrono::nanoseconds(plan.hold_ns);
  Sink sink(static_cast<std::size_t>(rate * seconds * 4 * 1.2) + 1024);
  std::atomic<bool> stop{false};
  const std::uint64_t cpu0 = cpu_ns(RUSAGE_SELF);
  const std::uint64_t t0 = now_ns();
  std::vector<std::thread> threads;
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([&, c] {
      const std::uint16_t code = c == 0 ? kPrimary : kSecondary;
      if (c == 1) std::this_thread::sleep_for(period / 2);
      while (!stop.load(std::memory_order_relaxed)) {
        (void)kv::engine::dispatch_key_event(sink.write_fd(), kv::engine::kEvKey, code, 1);
        std::this_thread::sleep_for(hold);
        (void)kv::engine::dispatch_key_event(sink.write_fd(), kv::engine::kEvKey, code, 0);
        std::this_thread::sleep_for(period - hold);
      }
    });
  }
  sleep_for(static_cast<std::uint64_t>(seconds * 1e9));
  stop = true;
  const std::uint64_t t_end = now_ns();
  for (auto& t : threads) t.join();
  const std::uint64_t cpu1 = cpu_ns(RUSAGE_SELF);
  sink.close_write_fd();
  std::uint64_t reader_cpu = 0;
  // Presses written after t_end are not counted.
  std::vector<Arrival> arrivals;
  for (const Arrival& a : sink.finish(reader_cpu))
    if (a.at_ns <= t_end) arrivals.push_back(a);
  row.cpu_pct =
      (static_cast<double>(cpu1 - cpu0) - static_cast<double>(reader_cpu)) / static_cast<double>(t_end - t0) * 100.0;
  score(row, arrivals, t0, t_end, plan.interval_ns);
  return row;
}

// The sink's own delay: records written at known instants (one per ms, in the
// engine's pinned, real-time setting where allowed) against their arrival stamps.
// Every sink-side lateness above includes this.
void calibrate_sink(double& p50, double& p95, double& p99) {
  constexpr int kCount = 400;
  Sink sink(kCount + 16);
  std::vector<std::uint64_t> sent(kCount);
  std::thread writer([&] {
    (void)realtime_setup();
    for (int i = 0; i < kCount; ++i) {
      sent[i] = now_ns();
      (void)kv::engine::dispatch_key_event(sink.write_fd(), kv::engine::kEvKey, kPrimary, 1);
      sleep_for(1'000'000);
    }
  });
  writer.join();
  sink.close_write_fd();
  std::uint64_t reader_cpu = 0;
  const auto& arrivals = sink.finish(reader_cpu);
  std::vector<double> delay;
  for (std::size_t i = 0; i < arrivals.size() && i < sent.size(); ++i)
    delay.push_back(static_cast<double>(arrivals[i].at_ns - sent[i]) / 1000.0);
  std::sort(delay.begin(), delay.end());
  p50 = pct(delay, 0.5);
  p95 = pct(delay, 0.95);
  p99 = pct(delay, 0.99);
}

void print_row(const Row& r) {
  const double err = (r.delivered - r.target) / r.target * 100.0;
  std::printf("%-9s %7.0f %10.1f %+8.2f%% | %8.1f %8.1f %8.1f %9.1f |", r.emitter.c_str(), r.target, r.delivered, err,
              r.sink_p50, r.sink_p95, r.sink_p99, r.sink_max);
  if (r.has_engine_stats) {
    std::printf(" %7.2f %7.2f %7.2f %8.1f %6llu |", r.engine.latency.p50_us, r.engine.latency.p95_us,
                r.engine.latency.p99_us, r.engine.latency.max_us, static_cast<unsigned long long>(r.engine.missed));
  } else {
    std::printf(" %7s %7s %7s %8s %6s |", "-", "-", "-", "-", "-");
  }
  std::printf(" %7llu %6llu", static_cast<unsigned long long>(r.sink_missed),
              static_cast<unsigned long long>(r.short_count));
  if (r.has_engine_stats) {
    const std::uint64_t made = r.engine.presses_total;
    std::printf(" %7llu", static_cast<unsigned long long>(r.expected > made ? r.expected - made : 0));
  } else {
    std::printf(" %7s", "-");
  }
  std::printf(" | %6.1f%%", r.cpu_pct);
  if (r.has_engine_stats) std::printf(" | %6.1f", r.engine.latency.t2f_us);
  std::printf("\n");
}

}  // namespace

// Trigger-to-fire samples in µs, and how many presses never arrived.
struct Dist {
  double p50 = 0, p95 = 0, p99 = 0, max = 0;
  std::size_t count = 0, lost = 0;
};

Dist summarize(std::vector<double> v, std::size_t lost) {
  Dist d;
  std::sort(v.begin(), v.end());
  d.p50 = pct(v, 0.5);
  d.p95 = pct(v, 0.95);
  d.p99 = pct(v, 0.99);
  d.max = v.empty() ? 0 : v.back();
  d.count = v.size();
  d.lost = lost;
  return d;
}

void write_trigger(int fd, int value) {
  input_event ev[2]{};
  ev[0].type = EV_KEY;
  ev[0].code = kTrigger;
  ev[0].value = value;
  ev[1].type = EV_SYN;
  ev[1].code = SYN_REPORT;
  if (write(fd, ev, sizeof(ev)) != static_cast<ssize_t>(sizeof(ev))) std::abort();
}

// One trigger press: write the press, wait for the first key press at the
// sink, write the release, let the emitter settle. The time from the write to
// the press's arrival stamp, or nothing when no press arrived within 1 s.
template <class Settle>
std::optional<double> press_trigger(Sink& sink, int trigger_fd, Settle settle) {
  sink.forget_presses();
  const std::uint64_t t = now_ns();
  write_trigger(trigger_fd, 1);
  const std::uint64_t at = sink.wait_press(1000);
  write_trigger(trigger_fd, 0);
  settle();
  if (at >= t && at != 0) return static_cast<double>(at - t) / 1000.0;
  return std::nullopt;
}

// The engine's path: trigger pipe -> kv-evdev-watch -> kv-asm-worker -> sink.
class EnginePath {
 public:
  explicit EnginePath(double rate, int presses)
      : sink_(static_cast<std::size_t>(presses) * 16 + 1024, true), shared_(make_shared_state(engine_settings(rate))) {
    auto worker = start_worker(shared_, kv::engine::OutputContext(kv::platform::UniqueFd(sink_.release_write_fd()),
                                                                  kv::platform::UniqueFd(), false));
    if (!worker) std::abort();
    worker_ = std::move(*worker);
    int tp[2];
    if (pipe2(tp, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
    trigger_fd_ = tp[1];
    std::vector<kv::platform::UniqueFd> devices;
    devices.emplace_back(tp[0]);
    auto config = std::make_shared<kv::engine::WatcherShared>();
    config->store(kv::engine::WatcherConfig{});  // BTN_EXTRA, hold mode, no arm delay
    auto watcher = kv::engine::TriggerWatcher::start(std::move(devices), config, shared_);
    if (!watcher) {
      std::fprintf(stderr, "%s\n", watcher.error().c_str());
      std::exit(1);
    }
    watcher_.emplace(std::move(*watcher));
    await_priority(*shared_);
  }
  ~EnginePath() {
    watcher_->stop();
    worker_.stop();
    close(trigger_fd_);
    std::uint64_t reader_cpu = 0;
    (void)sink_.finish(reader_cpu);
  }
  std::optional<double> press() {
    StatsWindow run{};
    auto t = press_trigger(sink_, trigger_fd_, [&] {
      for (int i = 0; i < 5000 && (shared_->busy.load() != 0 || shared_->active.load() != 0); ++i) sleep_for(200'000);
      // Every press of this run must have reached the sink before the next
      // trigger press, or a late one would be taken for its answer.
      run = take_window(*shared_, true);
      written_ += run.presses_total;
      sink_.await_presses(written_, 1000);
    });
    // The engine's own trigger-to-fire: from the watcher's read to the write.
    if (t) hops_.push_back(run.latency.t2f_us);
    return t;
  }
  std::vector<double> take_hops() { return std::move(hops_); }

 private:
  Sink sink_;
  std::shared_ptr<EngineShared> shared_;
  WorkerHandle worker_;
  int trigger_fd_ = -1;
  std::optional<kv::engine::TriggerWatcher> watcher_;
  std::vector<double> hops_;
  std::uint64_t written_ = 0;  // presses the worker made so far
};

// The floor: one thread with the worker's priority set-up, blocked in read on
// the trigger, writing a press as soon as one arrives.
class FloorPath {
 public:
  explicit FloorPath(int presses) : sink_(static_cast<std::size_t>(presses) * 4 + 1024, true) {
    int tp[2];
    if (pipe2(tp, O_CLOEXEC) != 0) std::abort();
    read_fd_ = tp[0];
    trigger_fd_ = tp[1];
    const int out = sink_.write_fd();
    std::atomic<bool> ready{false};
    thread_ = std::thread([this, out, &ready] {
      (void)realtime_setup();
      ready = true;
      input_event ev[2];
      while (read(read_fd_, ev, sizeof(ev)) == static_cast<ssize_t>(sizeof(ev))) {
        if (ev[0].value == 1) (void)kv::engine::dispatch_key_event(out, kv::engine::kEvKey, kPrimary, 1);
      }
    });
    while (!ready) sleep_for(1'000'000);
  }
  ~FloorPath() {
    close(trigger_fd_);
    thread_.join();
    close(read_fd_);
    sink_.close_write_fd();
    std::uint64_t reader_cpu = 0;
    (void)sink_.finish(reader_cpu);
  }
  std::optional<double> press() {
    return press_trigger(sink_, trigger_fd_, [] {});
  }

 private:
  Sink sink_;
  int read_fd_ = -1, trigger_fd_ = -1;
  std::thread thread_;
};

// Engine and floor, one press each in turn (the order alternating), so that
// both see the same state of the machine; a random 1-3 ms pause after each
// press lets presses fall at every phase of the timer tick.
void t2f_pair(double rate, int presses, Dist& engine, Dist& floor, Dist& hop) {
  EnginePath e(rate, presses);
  FloorPath f(presses);
  std::vector<double> es, fs;
  std::size_t e_lost = 0, f_lost = 0;
  CadenceRng rng;
  seed_rng(rng, clock_entropy());
  const auto pause = [&] { sleep_for(1'000'000 + static_cast<std::uint64_t>((uniform_pm1(rng) + 1.0) * 1'000'000.0)); };
  for (int i = 0; i < presses; ++i) {
    for (int k = 0; k < 2; ++k) {
      if ((k == 0) == (i % 2 == 0)) {
        if (auto v = e.press())
          es.push_back(*v);
        else
          ++e_lost;
      } else {
        if (auto v = f.press())
          fs.push_back(*v);
        else
          ++f_lost;
      }
      pause();
    }
  }
  hop = summarize(e.take_hops(), 0);
  engine = summarize(std::move(es), e_lost);
  floor = summarize(std::move(fs), f_lost);
}

// The trigger is written from a processor other than the sink reader's (as
// root the reader sits beside the worker, for a desktop user on processor 0).
// Where the writer runs moves both paths' figures a lot on a virtual machine:
// from the reader's own processor the floor was 12-30 µs and the engine
// 2.1-2.9x that, from the other one 55-90 µs and 1.2-1.4x; run
// `--writer-cpu N` to see either. Returns the processor, or -1.
int pin_trigger_writer(int wanted) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return -1;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (wanted >= 0 ? cpu != wanted : (cpu == g_reader_cpu.load() || !CPU_ISSET(cpu, &allowed))) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (pthread_setaffinity_np(pthread_self(), sizeof(one), &one) == 0) return cpu;
  }
  return -1;
}

std::string user_name() {
  const passwd* pw = getpwuid(geteuid());
  return (pw != nullptr ? std::string(pw->pw_name) : std::string("?")) + " (uid " + std::to_string(geteuid()) + ")";
}

int main(int argc, char** argv) {
  double seconds = 2.0;
  int presses = 500;
  bool t2f_only = false;
  int writer_wanted = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--presses" && i + 1 < argc) {
      presses = std::atoi(argv[++i]);
    } else if (a == "--block-us" && i + 1 < argc) {
      g_tuning.min_block_ns = static_cast<std::int64_t>(std::atof(argv[++i]) * 1000.0);
    } else if (a == "--no-budget") {
      g_tuning.run_budget = false;
    } else if (a == "--writer-cpu" && i + 1 < argc) {
      writer_wanted = std::atoi(argv[++i]);
    } else if (a == "--t2f-only") {
      t2f_only = true;
    } else {
      seconds = std::atof(argv[i]);
    }
  }
  if (!(seconds > 0.0 && seconds < 600.0) || presses < 0 || presses > 100000) {
    std::fprintf(
        stderr,
        "usage: %s [seconds-per-run] [--presses N] [--block-us N] [--no-budget] [--t2f-only] [--writer-cpu N]\n",
        argv[0]);
    return 2;
  }
  {
    // The worker's priority as this user gets it, before anything is measured.
    auto shared = make_shared_state(engine_settings(60.0));
    auto probe = start_measuring_worker(shared);
    if (!probe) return 1;
    await_priority(*shared);
  }
  double c50 = 0, c95 = 0, c99 = 0;
  calibrate_sink(c50, c95, c99);
  std::printf("user: %s | worker: %s | sink reader: %s\n", user_name().c_str(), g_worker_priority.c_str(),
              g_reader_priority.c_str());
  std::printf("run budget: %s | load average at start: %s\n",
              g_tuning.run_budget
                  ? ("on, blocks of at least " + std::to_string(g_tuning.min_block_ns / 1000) + " µs").c_str()
                  : "off",
              load_average().c_str());
  std::printf("Cadence, %.1f s per run; lateness in µs against the ideal grid\n", seconds);
  std::printf("sink delay alone (write -> reader stamp): p50 %.1f µs, p95 %.1f µs, p99 %.1f µs\n", c50, c95, c99);
  std::printf("%-9s %7s %10s %9s | %8s %8s %8s %9s | %7s %7s %7s %8s %6s | %7s %6s %7s | %7s | %6s\n", "emitter",
              "rate/ch", "delivered", "error", "sink p50", "p95", "p99", "max", "eng p50", "p95", "p99", "max",
              "missed", "s.late", "short", "e.short", "CPU", "t2f");
  for (const double rate : {60.0, 240.0, 1000.0, 10000.0}) {
    if (t2f_only) break;
    print_row(run_engine(rate, seconds));
    if (rate == 10000.0) print_row(run_engine(rate, seconds, false));
    print_row(run_reference(rate, seconds));
  }
  std::printf(
      "delivered: presses/s per channel between each channel's first and last press.\n"
      "sink lateness: arrival stamp minus the ideal grid slot (engine: from its run start, t2f µs\n"
      "after the trigger; reference: from the start), so it includes the sink delay above.\n"
      "missed: engine presses later than half their interval (its own statistics); s.late: presses the\n"
      "sink saw more than half a period behind their grid slot; short: grid slots with no press at the\n"
      "sink by the run's end; e.short: grid slots the engine itself did not press (its own count).\n"
      "CPU: emitting threads' CPU time per second of run (the sink reader excluded), %% of one core.\n"
      "engine-1: the engine on one channel.\n");
  if (presses > 0) {
    const int writer_cpu = pin_trigger_writer(writer_wanted);
    std::printf(
        "\nTrigger-to-fire, %d trigger presses per rate, µs from the trigger write to the first press at the "
        "sink\n(engine and floor in turn; trigger written from %s)\n",
        presses, writer_cpu >= 0 ? ("processor " + std::to_string(writer_cpu)).c_str() : "any processor");
    std::printf("%7s | %8s %8s %8s %8s %5s | %8s %8s %8s %8s %5s | %6s | %7s %7s\n", "rate/ch", "eng p50", "p95", "p99",
                "max", "lost", "flr p50", "p95", "p99", "max", "lost", "p50 x", "hop p50", "p95");
    for (const double rate : {60.0, 240.0, 1000.0, 10000.0}) {
      Dist e, f, h;
      t2f_pair(rate, presses, e, f, h);
      std::printf("%7.0f | %8.1f %8.1f %8.1f %8.1f %5zu | %8.1f %8.1f %8.1f %8.1f %5zu | %6.2f | %7.1f %7.1f\n", rate,
                  e.p50, e.p95, e.p99, e.max, e.lost, f.p50, f.p95, f.p99, f.max, f.lost,
                  f.p50 > 0 ? e.p50 / f.p50 : 0.0, h.p50, h.p95);
    }
    std::printf(
        "engine: trigger event into a pipe read by the trigger watcher, which wakes the worker, which\n"
        "presses; floor: one thread with the worker's priority set-up blocked in read on the same kind of\n"
        "pipe, writing a press at once. Both are stamped by the same sink reader. hop: the engine's own\n"
        "trigger-to-fire, from the watcher's read of the trigger to the worker's write of the press.\n");
  }
  std::printf("load average at end: %s\n", load_average().c_str());
  return 0;
}
