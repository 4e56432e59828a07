#include "engine/runtime/output_worker.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/core/cadence_rng.h"
#include "engine/core/firing_step.h"
#include "engine/linux_input/raw_syscall.h"
#include "engine/runtime/deadline_wait.h"
#include "engine/runtime/firing_run.h"
#include "engine/runtime/scheduling.h"
#include "platform/clock.h"

namespace kv::engine {

using platform::clock_entropy;
using platform::now_ns;
using platform::sleep_for;

namespace {

constexpr std::uint64_t kUs = 1000;

// Edges to the devices of an OutputContext.
class DeviceOutput {
 public:
  explicit DeviceOutput(const engine::OutputContext& context) noexcept : context_(context) {}
  long press(std::uint16_t code) const noexcept {
    return engine::dispatch_key_event(context_.fd_for_code(code), engine::kEvKey, code, 1);
  }
  void release(std::uint16_t code) const noexcept {
    (void)engine::dispatch_key_event(context_.fd_for_code(code), engine::kEvKey, code, 0);
  }
  long press(const FiringEdge& e) const noexcept { return press(e.code); }
  void release(const FiringEdge& e) const noexcept { release(e.code); }

 private:
  const engine::OutputContext& context_;
};

// The benchmark's sink: nothing is written, every press counts as emitted.
struct MeasuringOutput {
  long press(std::uint16_t) const noexcept { return kPressWritten; }
  void release(std::uint16_t) const noexcept {}
  long press(const FiringEdge&) const noexcept { return kPressWritten; }
  void release(const FiringEdge&) const noexcept {}
};

template <class Output>
class Worker {
 public:
  Worker(EngineShared& shared, const Output& out) noexcept : shared_(shared), out_(out) {}

  void run() noexcept {
    w_.settings = shared_.copy_settings(w_.generation);
    PriorityOutcome priority{PriorityPath::not_requested, 0, false};
    RealtimeSetup setup;
    // The memory lock covers the whole process: it ends with the worker.
    struct Release {
      const RealtimeSetup& setup;
      ~Release() { realtime_release(setup); }
    } release{setup};
    if (w_.settings.realtime) {
      setup = realtime_setup(shared_.tuning.realtime);
      shared_.rt_status.store(setup.mask, std::memory_order_release);
      priority = setup.priority;
    }
    w_.budget.enabled = shared_.tuning.run_budget &&
                        (priority.path == PriorityPath::own_fifo || priority.path == PriorityPath::rtkit_fifo);
    w_.budget.min_block_ns = shared_.tuning.min_block_ns;
    w_.budget.start(now_ns());
    shared_.rt_priority.store(encode_priority(priority), std::memory_order_release);
    seed_rng(w_.rng, clock_entropy());
    if (flag(shared_.shutdown)) return;

    while (!flag(shared_.shutdown)) {
      idle();
      if (flag(shared_.shutdown)) break;
      (void)refresh_settings(shared_, w_);
      if (flag(shared_.paused)) {
        // Nothing is pressed while the session is away or locked; a tap
        // asked for just before is dropped, not played back later.
        shared_.tap.store(0, std::memory_order_release);
      } else if (flag(shared_.tap) && !flag(shared_.active)) {
        tap_pulse();
      } else if (flag(shared_.active)) {
        firing_run(shared_, clock_, out_, w_);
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
      w_.budget.blocked(from, now_ns());
    }
  }

  void tap_pulse() noexcept {
    shared_.tap.store(0, std::memory_order_release);
    shared_.busy.store(1, std::memory_order_release);
    const std::uint64_t now = now_ns();
    const std::uint16_t code = w_.settings.primary_code;
    const long written = out_.press(code);
    if (written != kPressWritten) {
      fail_output(shared_, written);
      return;
    }
    const std::uint64_t width = static_cast<std::uint64_t>(std::max<std::uint32_t>(w_.settings.tap_us, 1000)) * kUs;
    record_press(shared_, 0, 0, width, now, w_.settings.kps);
    // Only shutdown cuts the pulse short, not a trigger release.
    (void)wait_until(shared_, now + width,
                     static_cast<std::uint64_t>(std::max<std::uint32_t>(w_.settings.spin_us, 50)) * kUs,
                     shared_.run_id.load(std::memory_order_acquire), false, &w_.budget);
    out_.release(code);
  }

  EngineShared& shared_;
  const Output& out_;
  MonotonicWaitClock clock_{};
  WorkerState w_{};
};

void name_this_thread() noexcept {
  (void)pthread_setname_np(pthread_self(), std::string(kWorkerThreadName).c_str());
}

// The worker's wake-up is the shutdown request: it sets shutdown, clears the
// run and wakes the worker's wait.
template <class Body>
std::expected<WorkerHandle, std::string> spawn(std::shared_ptr<EngineShared> shared, Body body) {
  auto thread = platform::OwnedThread::start(kWorkerThreadName, std::move(body),
                                             [shared = std::move(shared)] { shared->request_shutdown(); });
  if (!thread) return std::unexpected(std::string(kWorkerSpawnError));
  return WorkerHandle(std::move(*thread));
}

}  // namespace

void worker_main(EngineShared& shared, engine::OutputContext context) {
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
                                                      engine::OutputContext context) {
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
