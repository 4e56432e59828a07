#pragma once

// Per-worker random source: xorshift64* plus a golden-ratio phase accumulator.

#include <array>
#include <cstdint>

namespace kv::engine {

struct CadenceRng {
  std::uint64_t state = 0xDEADBEEFCAFEBABEull;  // never 0
  double phase = 0.0;                           // in [0, 1), kept across firing runs
  std::array<std::uint32_t, 2> burst{};         // ping-wave press counters per channel
};

// Seeds from `entropy`; phase and burst reset. The state is never 0,
// whatever the entropy.
void seed_rng(CadenceRng& rng, std::uint64_t entropy) noexcept;
[[nodiscard]] std::uint64_t next_u64(CadenceRng& rng) noexcept;
// In [-1, 1).
[[nodiscard]] double uniform_pm1(CadenceRng& rng) noexcept;
// Advances the phase by the golden ratio (mod 1) and returns it.
double golden_step(CadenceRng& rng) noexcept;

}  // namespace kv::engine
