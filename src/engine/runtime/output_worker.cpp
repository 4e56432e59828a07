#include "engine/runtime/output_worker.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "engine/core/cadence_rng.h"
#include "engine/core/firing_step.h"
#include "engine/linux_input/raw_syscall.h"
#include "engine/runtime/deadline_wait.h"
#include "engine/runtime/scheduling.h"
#include "platform/clock.h"

namespace kv::engine {

using platform::clock_entropy;
using platform::now_ns;
using platform::sleep_for;

namespace {

constexpr long kPressWritten = static_cast<long>(input::kDispatchRecordSize);
constexpr std::uint64_t kUs = 1000;

// Edges to the devices of an OutputContext.
class DeviceOutput {
 public:
  explicit DeviceOutput(const input::OutputContext& context) noexcept : context_(context) {}
  long press(std::uint16_t code) const noexcept {
    return input::dispatch_key_event(context_.fd_for_code(code), input::kEvKey, code, 1);
  }
  void release(std::uint16_t code) const noexcept {
    (void)input::dispatch_key_event(context_.fd_for_code(code), input::kEvKey, code, 0);
  }

 private:
  const input::OutputContext& context_;
};

// The benchmark's sink: nothing is written, every press counts as emitted.
struct MeasuringOutput {
  long press(std::uint16_t) const noexcept { return kPressWritten; }
  void release(std::uint16_t) const noexcept {}
};

bool flag(const std::atomic<std::uint8_t>& f) noexcept {
  return f.load(std::memory_order_acquire) != 0;
}

template <class Output>
class Worker {
 public:
  Worker(EngineShared& shared, const Output& out) noexcept : shared_(shared), out_(out) {}

  void run() noexcept {
    settings_ = shared_.copy_settings(generation_);
    PriorityOutcome priority{PriorityPath::not_requested, 0, false};
    RealtimeSetup setup;
    // The memory lock covers the whole process: it ends with the worker.
    struct Release {
      const RealtimeSetup& setup;
      ~Release() { realtime_release(setup); }
    } release{setup};
    if (settings_.realtime) {
      setup = realtime_setup(shared_.tuning.realtime);
      shared_.rt_status.store(setup.mask, std::memory_order_release);
      priority = setup.priority;
    }
    budget_.enabled = shared_.tuning.run_budget &&
                      (priority.path == PriorityPath::own_fifo || priority.path == PriorityPath::rtkit_fifo);
    budget_.min_block_ns = shared_.tuning.min_block_ns;
    budget_.start(now_ns());
    shared_.rt_priority.store(encode_priority(priority), std::memory_order_release);
    seed_rng(rng_, clock_entropy());
    if (flag(shared_.shutdown)) return;

    while (!flag(shared_.shutdown)) {
      idle();
      if (flag(shared_.shutdown)) break;
      refresh_settings();
      if (flag(shared_.paused)) {
        // Nothing is pressed while the session is away or locked; a tap
        // asked for just before is dropped, not played back later.
        shared_.tap.store(0, std::memory_order_release);
      } else if (flag(shared_.tap) && !flag(shared_.active)) {
        tap_pulse();
      } else if (flag(shared_.active)) {
        firing_run();
      }
      shared_.busy.store(0, std::memory_order_release);
    }
  }

 private:
  void idle() noexcept {
    const int fd = shared_.wake_fd.get();
    while (!flag(shared_.shutdown) && (flag(shared_.paused) || (!flag(shared_.active) && !flag(shared_.tap)))) {
      shared_.busy.store(0, std::memory_order_release);
      const std::uint64_t from = now_ns();
      if (fd >= 0) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 50) > 0 && (pfd.revents & POLLIN) != 0) {
          // One read takes the whole counter and clears it.
          std::uint64_t value = 0;
          (void)!::read(fd, &value, sizeof(value));
        }
      } else {
        sleep_for(5'000'000);
      }
      budget_.blocked(from, now_ns());
    }
  }

  bool refresh_settings() noexcept {
    if (shared_.generation.load(std::memory_order_acquire) == generation_) return false;
    settings_ = shared_.copy_settings(generation_);
    return true;
  }

  // Records why the worker stops: the write's errno, EIO for a short write.
  void fail(long result) noexcept {
    shared_.last_output_error.store(result < 0 ? static_cast<int>(-result) : EIO, std::memory_order_release);
    shared_.shutdown.store(1, std::memory_order_release);
  }

  void tap_pulse() noexcept {
    shared_.tap.store(0, std::memory_order_release);
    shared_.busy.store(1, std::memory_order_release);
    const std::uint64_t now = now_ns();
    const std::uint16_t code = settings_.primary_code;
    const long written = out_.press(code);
    if (written != kPressWritten) {
      fail(written);
      return;
    }
    const std::uint64_t width = static_cast<std::uint64_t>(std::max<std::uint32_t>(settings_.tap_us, 1000)) * kUs;
    record_press(shared_, 0, 0, width, now, settings_.kps);
    // Only shutdown cuts the pulse short, not a trigger release.
    (void)wait_until(shared_, now + width,
                     static_cast<std::uint64_t>(std::max<std::uint32_t>(settings_.spin_us, 50)) * kUs,
                     shared_.run_id.load(std::memory_order_acquire), false, &budget_);
    out_.release(code);
  }

  // The run holds: the trigger, the same run, no pause and no shutdown.
  [[nodiscard]] bool run_goes_on(std::uint64_t run) const noexcept {
    return flag(shared_.active) && !flag(shared_.paused) && shared_.run_id.load(std::memory_order_acquire) == run &&
           !flag(shared_.shutdown);
  }

  // Writes the step's edges and records the presses, fired at `now`. After a
  // press that could not be written the run ends: what is still held on the
  // other channel is let go and false comes back.
  bool write(FiringStep& step, const FiringOutput& out, std::uint64_t now) noexcept {
    for (std::uint8_t i = 0; i < out.count; ++i) {
      const FiringEdge& e = out.edges[i];
      if (!e.press) {
        out_.release(e.code);
        continue;
      }
      const long written = out_.press(e.code);
      if (written == kPressWritten) {
        record_press(shared_, e.channel, e.lateness_ns, e.interval_ns, now, e.rate);
        continue;
      }
      fail(written);
      for (std::uint8_t j = i + 1; j < out.count; ++j) {
        if (out.edges[j].channel != e.channel) out_.release(out.edges[j].code);
      }
      const FiringOutput rest = step.abandon(e.channel);
      for (std::uint8_t j = 0; j < rest.count; ++j) out_.release(rest.edges[j].code);
      return false;
    }
    return true;
  }

  // Reads the clock, waits for the step's deadline and writes its edges; the
  // decisions are the step's.
  void firing_run() noexcept {
    shared_.tap.store(0, std::memory_order_release);
    shared_.busy.store(1, std::memory_order_release);
    const std::uint64_t run = shared_.run_id.load(std::memory_order_acquire);
    FiringStep step;
    std::uint64_t now = now_ns();
    FiringOutput out = step.start(settings_, rng_, now, flag(shared_.boost));
    // write() sends the start's press before the run is looked at again.
    if (flag(shared_.shutdown)) return;

    while (write(step, out, now) && !out.done) {
      WaitResult waited = WaitResult::aborted;
      if (run_goes_on(run)) {
        const std::uint64_t spin_ns =
            static_cast<std::uint64_t>(std::clamp<std::uint32_t>(settings_.spin_us, 50, 5000)) * kUs;
        waited = wait_for_slot(shared_, out.deadline, spin_ns, run, generation_, &budget_);
      }
      const bool changed = refresh_settings();
      now = now_ns();
      out = step.advance(
          settings_, rng_,
          FiringInput{now, waited != WaitResult::aborted && run_goes_on(run), flag(shared_.boost), changed});
    }
    shared_.busy.store(0, std::memory_order_release);
  }

  EngineShared& shared_;
  const Output& out_;
  EngineSettings settings_{};
  std::uint32_t generation_ = 0;
  CadenceRng rng_{};
  RunBudget budget_{};
};

void name_this_thread() noexcept {
  (void)pthread_setname_np(pthread_self(), std::string(kWorkerThreadName).c_str());
}

template <class Body>
std::expected<WorkerHandle, std::string> spawn(std::shared_ptr<EngineShared> shared, Body body) {
  try {
    std::thread thread(std::move(body));
    return WorkerHandle(std::move(shared), std::move(thread));
  } catch (const std::system_error&) {
    return std::unexpected(std::string(kWorkerSpawnError));
  }
}

}  // namespace

void worker_main(EngineShared& shared, input::OutputContext context) {
  name_this_thread();
  {
    const DeviceOutput out(context);
    Worker<DeviceOutput> worker(shared, out);
    worker.run();
  }
  // Leaving the scope drops the context: owned devices are destroyed, lent ones closed.
}

void worker_main_measuring(EngineShared& shared) {
  name_this_thread();
  const MeasuringOutput out;
  Worker<MeasuringOutput> worker(shared, out);
  worker.run();
}

std::expected<WorkerHandle, std::string> start_worker(std::shared_ptr<EngineShared> shared,
                                                      input::OutputContext context) {
  auto keep = shared;
  return spawn(std::move(keep), [shared = std::move(shared), context = std::move(context)]() mutable {
    worker_main(*shared, std::move(context));
  });
}

std::expected<WorkerHandle, std::string> start_measuring_worker(std::shared_ptr<EngineShared> shared) {
  auto keep = shared;
  return spawn(std::move(keep), [shared = std::move(shared)] { worker_main_measuring(*shared); });
}

}  // namespace kv::engine
