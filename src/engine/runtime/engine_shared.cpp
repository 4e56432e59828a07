#include "engine/runtime/engine_shared.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <memory>

#include "platform/clock.h"

namespace kv::engine {

using platform::now_ns;

EngineShared::EngineShared(const EngineSettings& initial, bool with_wake_fd) : settings(initial) {
  if (with_wake_fd) wake_fd.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
}

void EngineShared::wake() const noexcept {
  if (!wake_fd.valid()) return;
  const std::uint64_t one = 1;
  // A full counter (EAGAIN) already means a pending wake-up.
  (void)!::write(wake_fd.get(), &one, sizeof(one));
}

EngineSettings EngineShared::copy_settings(std::uint32_t& generation_out) {
  std::lock_guard lock(settings_mutex);
  generation_out = generation.load(std::memory_order_acquire);
  return settings;
}

void EngineShared::store_settings(const EngineSettings& next) {
  {
    std::lock_guard lock(settings_mutex);
    settings = next;
    generation.fetch_add(1, std::memory_order_acq_rel);
  }
  wake();
}

bool EngineShared::set_active(bool on, std::uint64_t press_time_ns) noexcept {
  const std::uint8_t was = active.exchange(on ? 1 : 0, std::memory_order_acq_rel);
  if ((was != 0) == on) return false;
  if (on) {
    trigger_time.store(press_time_ns != 0 ? press_time_ns : now_ns(), std::memory_order_release);
    t2f_pending.store(1, std::memory_order_release);
  }
  run_id.fetch_add(1, std::memory_order_acq_rel);
  wake();
  return true;
}

bool EngineShared::set_paused(bool on) noexcept {
  const std::uint8_t was = paused.exchange(on ? 1 : 0, std::memory_order_acq_rel);
  if ((was != 0) == on) return false;
  if (on) tap.store(0, std::memory_order_release);
  run_id.fetch_add(1, std::memory_order_acq_rel);
  wake();
  return true;
}

void EngineShared::request_shutdown() noexcept {
  shutdown.store(1, std::memory_order_release);
  active.store(0, std::memory_order_release);
  tap.store(0, std::memory_order_release);
  run_id.fetch_add(1, std::memory_order_acq_rel);
  wake();
}

void record_press(EngineShared& shared, unsigned channel, std::uint64_t lateness_ns, std::uint64_t interval_ns,
                  std::uint64_t fire_time_ns, double rate) noexcept {
  std::lock_guard lock(shared.stats_mutex);
  shared.stats.add_press(channel, lateness_ns, interval_ns, rate);
  if (shared.t2f_pending.exchange(0, std::memory_order_acq_rel) != 0) {
    const std::uint64_t t = shared.trigger_time.load(std::memory_order_acquire);
    if (t != 0 && t <= fire_time_ns) shared.stats.add_t2f(fire_time_ns - t);
  }
}

StatsWindow take_window(EngineShared& shared, bool reset) {
  StatsWindow out;
  // Sorting happens outside the lock so the worker never waits on it.
  auto samples = std::make_unique<std::array<std::uint64_t, kStatsRingSize>>();
  std::size_t n = 0;
  {
    std::lock_guard lock(shared.stats_mutex);
    n = shared.stats.copy_window(out, *samples, reset);
  }
  fill_percentiles(out, samples->data(), n);
  out.rt_status = shared.rt_status.load(std::memory_order_acquire);
  out.busy = shared.busy.load(std::memory_order_acquire) != 0;
  out.boost = shared.boost.load(std::memory_order_acquire) != 0;
  return out;
}

}  // namespace kv::engine
