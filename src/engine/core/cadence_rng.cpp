#include "engine/core/cadence_rng.h"

#include <cmath>

namespace kv::engine {

void seed_rng(CadenceRng& rng, std::uint64_t entropy) noexcept {
  std::uint64_t s = entropy ^ 0x9E3779B97F4A7C15ull;
  if (s == 0) s = 0xDEADBEEFCAFEBABEull;
  rng.state = s;
  rng.phase = 0.0;
  rng.burst = {0, 0};
}

std::uint64_t next_u64(CadenceRng& rng) noexcept {
  std::uint64_t x = rng.state;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  rng.state = x;
  return x * 0x2545F4914F6CDD1Dull;
}

double uniform_pm1(CadenceRng& rng) noexcept {
  const double unit = static_cast<double>(next_u64(rng) >> 11) * 0x1.0p-53;
  return unit * 2.0 - 1.0;
}

double golden_step(CadenceRng& rng) noexcept {
  rng.phase = std::fmod(rng.phase + 0.6180339887498949, 1.0);
  return rng.phase;
}

}  // namespace kv::engine
