#pragma once

// The program's time base: u64 ns of CLOCK_MONOTONIC. The time-stamp counter
// only feeds random seeds; it never measures time.

#include <cstdint>

namespace kv::platform {

[[nodiscard]] std::uint64_t now_ns() noexcept;

// The processor's time-stamp counter (rdtscp, or rdtsc where rdtscp is missing).
[[nodiscard]] std::uint64_t read_tsc() noexcept;

// A seed for the worker's random source: the monotonic clock mixed with the
// time-stamp counter.
[[nodiscard]] inline std::uint64_t clock_entropy() noexcept {
  return now_ns() ^ read_tsc();
}

// Whether the processor reports rdtscp (CPUID 0x80000001, EDX bit 27); probed once.
[[nodiscard]] bool has_rdtscp() noexcept;

// The spin-wait hint instruction.
inline void cpu_pause() noexcept {
  asm volatile("pause" ::: "memory");
}

// Relative sleep on the monotonic clock; resumes after EINTR for the time left.
void sleep_for(std::uint64_t duration_ns) noexcept;

}  // namespace kv::platform
