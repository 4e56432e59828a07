// Cadence comparison: the engine's output worker against a reference emitter
// that does what common autoclickers do (write an edge, then sleep relative to
// now), both writing 48-byte records into a pipe whose reader stamps arrivals.
//
//   build/bench/bench_cadence [seconds-per-run]      (default 2)
//
// For each rate (presses/s per channel, two channels) it prints the delivered
// rate against the target, lateness against the ideal grid as seen by the sink,
// the engine's own lateness statistics, missed slots and the CPU time the
// emitting threads used per second.

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/linux_input/output_context.h"
#include "engine/linux_input/raw_syscall.h"
#include "engine/timing/cadence_rng.h"
#include "engine/timing/clock.h"
#include "engine/timing/engine_shared.h"
#include "engine/timing/output_worker.h"

namespace {

using namespace kv::engine;

constexpr std::uint16_t kPrimary = 33;     // KEY_F
constexpr std::uint16_t kSecondary = 0x110;  // BTN_LEFT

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
  explicit Sink(std::size_t expected) {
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
    (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    // Beside the engine's worker (pinned to the highest processor): on virtual
    // machines a cross-processor wake-up costs tens of µs, a same-processor one a
    // few. The reader then briefly preempts the worker at each edge, which only
    // makes the engine's figures more conservative.
    {
      const long cpu = sysconf(_SC_NPROCESSORS_ONLN) - 1;
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(static_cast<int>(cpu), &set);
      (void)pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
    }
    std::vector<unsigned char> buf(48 * 256);
    std::size_t carry = 0;
    for (;;) {
      const ssize_t n = read(read_fd_, buf.data() + carry, buf.size() - carry);
      const std::uint64_t at = now_ns();
      if (n <= 0) break;
      std::size_t have = carry + static_cast<std::size_t>(n), off = 0;
      for (; have - off >= 48; off += 48) {
        Arrival a{at, 0, 0};
        std::memcpy(&a.code, &buf[off + 18], 2);
        std::memcpy(&a.value, &buf[off + 20], 4);
        arrivals_.push_back(a);
      }
      carry = have - off;
      std::memmove(buf.data(), buf.data() + off, carry);
    }
    reader_cpu_ = cpu_ns(RUSAGE_THREAD);
  }

  int read_fd_ = -1, write_fd_ = -1;
  std::vector<Arrival> arrivals_;
  std::uint64_t reader_cpu_ = 0;
  std::thread reader_;
};

struct Row {
  std::string emitter;
  double target = 0;
  double delivered = 0;  // presses per second per channel
  double sink_p50 = 0, sink_p95 = 0, sink_p99 = 0, sink_max = 0;  // µs
  bool has_engine_stats = false;
  StatsWindow engine{};
  std::uint64_t sink_missed = 0;  // presses later than half a period behind their grid slot
  std::uint64_t short_count = 0;  // slots that never got a press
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
           std::uint64_t period_ns) {
  std::vector<double> late_us;
  std::uint64_t presses = 0, expected = 0;
  double rate_sum = 0;
  for (int c = 0; c < 2; ++c) {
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
  row.delivered = rate_sum / 2.0;
  row.short_count = expected > presses ? expected - presses : 0;
}

EngineSettings engine_settings(double rate) {
  EngineSettings s;
  s.profile = 5;  // raw: the configured rate, no frame lock or pauses
  s.kps = rate;
  s.ceiling_kps = std::max(rate, 10.0);
  s.hold_us = 0;
  s.spin_us = 200;
  s.dual = true;
  s.primary_code = kPrimary;
  s.secondary_code = kSecondary;
  s.realtime = true;
  return s;
}

Row run_engine(double rate, double seconds) {
  Row row;
  row.emitter = "engine";
  row.target = rate;
  Sink sink(static_cast<std::size_t>(rate * seconds * 4 * 1.2) + 1024);
  auto shared = std::make_shared<EngineShared>(engine_settings(rate));
  auto worker = start_worker(shared, kv::input::OutputContext(kv::platform::UniqueFd(sink.release_write_fd()),
                                                               kv::platform::UniqueFd(), false));
  if (!worker) {
    std::fprintf(stderr, "%s\n", worker.error().c_str());
    std::exit(1);
  }
  sleep_for(50'000'000);  // let the worker finish its real-time setup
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
  row.cpu_pct = (static_cast<double>(cpu1 - cpu0) - static_cast<double>(reader_cpu)) /
                static_cast<double>(t_end - t0) * 100.0;
  row.engine = take_window(*shared, false);
  row.has_engine_stats = true;
  CadenceRng rng;
  const SlotPlan plan = next_slot(engine_settings(rate), rng, 0, false, 0, false);
  // The engine anchors its grid where the run starts, after waking up (the
  // trigger-to-fire time it reports); the sink measures from that anchor.
  const auto t2f = static_cast<std::uint64_t>(row.engine.t2f_us * 1000.0);
  score(row, arrivals, t0 + t2f, t_end, plan.interval_ns);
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
        (void)kv::input::dispatch_key_event(sink.write_fd(), kv::input::kEvKey, code, 1);
        std::this_thread::sleep_for(hold);
        (void)kv::input::dispatch_key_event(sink.write_fd(), kv::input::kEvKey, code, 0);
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
  row.cpu_pct = (static_cast<double>(cpu1 - cpu0) - static_cast<double>(reader_cpu)) /
                static_cast<double>(t_end - t0) * 100.0;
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
      (void)kv::input::dispatch_key_event(sink.write_fd(), kv::input::kEvKey, kPrimary, 1);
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
    std::printf(" %7.2f %7.2f %7.2f %8.1f %6llu |", r.engine.p50_us, r.engine.p95_us, r.engine.p99_us,
                r.engine.max_us, static_cast<unsigned long long>(r.engine.missed));
  } else {
    std::printf(" %7s %7s %7s %8s %6s |", "-", "-", "-", "-", "-");
  }
  std::printf(" %7llu %6llu | %6.1f%%", static_cast<unsigned long long>(r.sink_missed),
              static_cast<unsigned long long>(r.short_count), r.cpu_pct);
  if (r.has_engine_stats) std::printf(" | %6.1f", r.engine.t2f_us);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2.0;
  if (argc > 1) seconds = std::atof(argv[1]);
  if (!(seconds > 0.0 && seconds < 600.0)) {
    std::fprintf(stderr, "usage: %s [seconds-per-run]\n", argv[0]);
    return 2;
  }
  std::printf("Cadence, dual channel, %.1f s per run; lateness in µs against the ideal grid\n", seconds);
  double c50 = 0, c95 = 0, c99 = 0;
  calibrate_sink(c50, c95, c99);
  std::printf("sink delay alone (write -> reader stamp): p50 %.1f µs, p95 %.1f µs, p99 %.1f µs\n", c50, c95, c99);
  std::printf("%-9s %7s %10s %9s | %8s %8s %8s %9s | %7s %7s %7s %8s %6s | %7s %6s | %7s | %6s\n", "emitter", "rate/ch",
              "delivered", "error", "sink p50", "p95", "p99", "max", "eng p50", "p95", "p99", "max", "missed",
              "s.late", "short", "CPU", "t2f");
  for (const double rate : {60.0, 240.0, 1000.0, 10000.0}) {
    print_row(run_engine(rate, seconds));
    print_row(run_reference(rate, seconds));
  }
  std::printf("delivered: presses/s per channel between each channel's first and last press.\n"
              "sink lateness: arrival stamp minus the ideal grid slot (engine: from its run start, t2f µs\n"
              "after the trigger; reference: from the start), so it includes the sink delay above.\n"
              "missed: engine presses later than half their interval (its own statistics); s.late: presses the\n"
              "sink saw more than half a period behind their grid slot; short: grid slots never pressed.\n"
              "CPU: emitting threads' CPU time per second of run (the sink reader excluded), %% of one core.\n");
  return 0;
}
