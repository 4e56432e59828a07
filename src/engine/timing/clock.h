#pragma once

// Time base and thread tuning of the engine. Engine times are u64 ns of
// CLOCK_MONOTONIC; the time-stamp counter only feeds the random seed.

#include <sched.h>

#include <cstdint>
#include <optional>

namespace kv::engine {

[[nodiscard]] std::uint64_t now_ns() noexcept;

// The processor's time-stamp counter (rdtscp, or rdtsc where rdtscp is missing).
[[nodiscard]] std::uint64_t read_tsc() noexcept;

// Whether the processor reports rdtscp (CPUID 0x80000001, EDX bit 27); probed once.
[[nodiscard]] bool has_rdtscp() noexcept;

// The spin-wait hint instruction.
inline void cpu_pause() noexcept { asm volatile("pause" ::: "memory"); }

// Relative sleep on the monotonic clock; resumes after EINTR for the time left.
void sleep_for(std::uint64_t duration_ns) noexcept;

// Bits of the realtime_setup mask.
inline constexpr std::uint32_t kRtTimerSlack = 1;
inline constexpr std::uint32_t kRtFifo = 2;
inline constexpr std::uint32_t kRtNice = 4;
inline constexpr std::uint32_t kRtAffinity = 8;
inline constexpr std::uint32_t kRtMlock = 16;

// The processor the worker pins itself to: the highest-numbered one the
// process may run on (`allowed`, from sched_getaffinity). None when fewer than
// two processors are online or the set names none; processors beyond the
// 1024-entry set cannot be named and are never chosen.
[[nodiscard]] std::optional<int> worker_cpu(const cpu_set_t& allowed, long online) noexcept;

// Tunes the calling thread for low latency; returns the bits that succeeded.
[[nodiscard]] std::uint32_t realtime_setup() noexcept;

}  // namespace kv::engine
