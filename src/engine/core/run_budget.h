#pragma once

// How long a real-time thread may still run before it has to block.
//
// A SCHED_FIFO thread that busy-waits through every gap (the spin window
// longer than the period) never leaves the processor: the kernel's real-time
// throttling (by default 950 ms of every 1000 ms per processor) then takes it
// off for the rest of the period, a stall of about 50 ms, and under
// RealtimeKit's RLIMIT_RTTIME the thread would be killed. The budget keeps the
// thread's busy share below both: blocking earns `earn` ns of running per ns
// blocked, running spends it, and the credit is capped. When it runs out the
// wait blocks instead of spinning, at least `min_block_ns` at a time.

#include <algorithm>
#include <cstdint>

namespace kv::engine {

struct RunBudget {
  static constexpr std::int64_t kCapNs = 4'000'000;
  static constexpr std::int64_t kEarn = 4;  // at most 80 % busy over any stretch longer than the cap
  static constexpr std::int64_t kDefaultBlockNs = 0;

  bool enabled = false;
  std::int64_t credit_ns = kCapNs;  // at awake_since
  std::uint64_t awake_since = 0;
  std::int64_t min_block_ns = kDefaultBlockNs;

  // Credit left at `now`; negative when the thread ran past it.
  [[nodiscard]] std::int64_t left(std::uint64_t now) const noexcept {
    return credit_ns - static_cast<std::int64_t>(now > awake_since ? now - awake_since : 0);
  }

  // The spin window the wait may use at `now`: all of `spin_ns` while credit
  // lasts, less as it runs out, none once it has.
  [[nodiscard]] std::uint64_t spin_allowance(std::uint64_t now, std::uint64_t spin_ns) const noexcept {
    if (!enabled) return spin_ns;
    const std::int64_t l = left(now);
    return l <= 0 ? 0 : std::min<std::uint64_t>(spin_ns, static_cast<std::uint64_t>(l));
  }

  // How long to block when `wanted_ns` remain before the deadline: never less
  // than min_block_ns once the credit is spent.
  [[nodiscard]] std::uint64_t block_for(std::uint64_t now, std::uint64_t wanted_ns) const noexcept {
    if (!enabled || left(now) > 0) return wanted_ns;
    return std::max<std::uint64_t>(wanted_ns, static_cast<std::uint64_t>(min_block_ns));
  }

  // The deadline has come but the thread has overrun its credit by more than
  // a cap's worth (a long catch-up burst): it must block before going on.
  [[nodiscard]] bool must_block(std::uint64_t now) const noexcept { return enabled && left(now) < -kCapNs / 2; }

  // The block taken when must_block says so.
  [[nodiscard]] std::uint64_t forced_block_ns() const noexcept {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(min_block_ns, 50'000));
  }

  // The thread blocked from `from` to `to`.
  void blocked(std::uint64_t from, std::uint64_t to) noexcept {
    const std::uint64_t slept = to > from ? to - from : 0;
    credit_ns =
        std::min(kCapNs, left(from) + kEarn * static_cast<std::int64_t>(std::min<std::uint64_t>(slept, kCapNs)));
    awake_since = to;
  }

  void start(std::uint64_t now) noexcept {
    credit_ns = kCapNs;
    awake_since = now;
  }
};

}  // namespace kv::engine
