#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "engine/core/cadence_rng.h"
#include "engine/core/engine_settings.h"

namespace kv::engine {

namespace {

// Profile numbering of the configuration.
enum ProfileId : std::uint8_t { kAutoSync = 0, kFrameSync = 1, kPingWave = 2, kClash = 3, kRamp = 4, kRaw = 5, kClassic = 6 };

constexpr double kNsPerSec = 1e9;
constexpr double kMaxRate = 50000.0;
constexpr std::uint64_t kMinPeriodNs = 40'000;

// Rounds half away from zero and saturates into u64.
std::uint64_t round_u64(double x) noexcept {
  if (!(x > 0.0)) return 0;
  const double r = std::round(x);
  if (r >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
  const std::uint64_t s = a + b;
  return s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}

std::uint64_t period_for(double rate) noexcept {
  return std::max(kMinPeriodNs, round_u64(kNsPerSec / std::min(std::max(rate, 1.0), kMaxRate)));
}

// Hold width for a period `w`: a fixed hold when it fits in the period, else
// half the period; automatic holds release min_gap before the next press,
// stay within 2..16 ms, and fall back to half the period when that cannot fit.
std::uint64_t hold_for(std::uint64_t w, std::uint32_t hold_us, std::uint32_t min_gap_us) noexcept {
  const std::uint64_t gap = static_cast<std::uint64_t>(std::max<std::uint32_t>(20, min_gap_us)) * 1000;
  if (hold_us != 0) {
    const std::uint64_t hold = static_cast<std::uint64_t>(hold_us) * 1000;
    return hold < w ? std::max<std::uint64_t>(hold_us, 20) * 1000 : w / 2;
  }
  const std::uint64_t spare = w > gap ? w - gap : 0;
  const std::uint64_t e = std::clamp<std::uint64_t>(spare, 2'000'000, 16'000'000);
  return w < gap + e ? w / 2 : e;
}

}  // namespace

SlotPlan next_slot(const EngineSettings& s, CadenceRng& rng, std::uint64_t elapsed_ns, bool boost, unsigned channel,
                   bool commit) noexcept {
  const double g = std::clamp(std::max(s.kps, s.ceiling_kps), 1.0, kMaxRate);
  const double base = std::min(s.kps, g);

  double m = base;
  std::uint64_t pause_ns = 0;
  std::uint32_t hold_us = s.hold_us;

  switch (s.profile) {
    case kAutoSync: {
      const double fps = (std::isfinite(s.live_fps) && s.live_fps >= 30.0 && s.live_fps <= 1000.0)
                             ? s.live_fps
                             : static_cast<double>(std::clamp<std::uint32_t>(s.fps_target, 30, 1000));
      const double p = std::min(g, std::max(10.0, s.kps));
      const double phase = golden_step(rng);
      const double v = static_cast<double>(std::clamp<std::uint32_t>(s.edges_per_frame, 1, 16)) * fps;
      const double n = std::ceil(v / p);
      const double b = std::max(10.0, (1.0 + (phase - 0.5) * 0.024) * v / std::max(n, 1.0));
      m = std::min(p, b);
      if (hold_us == 0) {
        const double a = 0.45 * (1'000'000.0 / m);
        const double frame = std::max(1.15 * (1'000'000.0 / fps), static_cast<double>(kAutoSyncHoldFloorUs));
        hold_us = static_cast<std::uint32_t>(std::round(std::min(14000.0, std::max(500.0, std::min(a, frame)))));
      }
      break;
    }
    case kFrameSync: {
      const double fps = static_cast<double>(std::clamp<std::uint32_t>(s.fps_target, 30, 1000));
      const double phase = golden_step(rng);
      const double u =
          static_cast<double>(std::clamp<std::uint32_t>(s.edges_per_frame, 1, 16)) * fps * (1.0 + (phase - 0.5) * 0.046);
      m = std::min(u, g);
      break;
    }
    case kPingWave: {
      const std::uint32_t r = std::clamp<std::uint32_t>(s.wave_burst_count, 1, 12);
      const unsigned ch = channel == 0 ? 0 : 1;
      const std::uint32_t t = rng.burst[ch];
      if (commit) rng.burst[ch] = (t + 1) % r;
      if (t + 1 >= r) {
        if (s.wave_flush_us != 0) {
          pause_ns = static_cast<std::uint64_t>(s.wave_flush_us) * 1000;
        } else {
          const double w =
              (std::isfinite(s.live_ping_ms) && s.live_ping_ms > 1.0) ? 220.0 * s.live_ping_ms : 3300.0;
          pause_ns = round_u64(std::clamp(w, 2000.0, 8000.0)) * 1000;
        }
      }
      m = base;
      break;
    }
    case kRamp: {
      const std::uint64_t ramp_ns = static_cast<std::uint64_t>(std::max<std::uint32_t>(20, s.ramp_ms)) * 1'000'000;
      if (elapsed_ns < ramp_ns) {
        const double start = std::min(base, std::max(1.0, s.ramp_start_kps));
        const double x = static_cast<double>(elapsed_ns) / static_cast<double>(ramp_ns);
        m = x * std::sqrt(x) * (base - start) + start;
      } else {
        m = base;
      }
      break;
    }
    case kClash:
    case kRaw:
    case kClassic:
    default:
      m = base;
      break;
  }

  // Boost runs at the full configured rate without any breather.
  double rate = m;
  if (boost) {
    rate = g;
    pause_ns = 0;
  }

  std::uint64_t w = period_for(rate);
  std::uint64_t hold = hold_for(w, hold_us, s.min_gap_us);
  double reported = std::max(rate, 1.0);

  if (s.jitter_pct > 0.0) {
    const double f = 1.0 + uniform_pm1(rng) * s.jitter_pct / 100.0;
    // Jitter may lengthen a period but never beat the ceiling rate.
    const double p = std::max(static_cast<double>(w) * f, kNsPerSec / g);
    const double r_raw = kNsPerSec / std::max(p, static_cast<double>(kMinPeriodNs));
    const double r = std::clamp(r_raw, 1.0, kMaxRate);
    w = std::max(kMinPeriodNs, round_u64(kNsPerSec / r));
    hold = hold_for(w, hold_us, s.min_gap_us);
    reported = r_raw;
  }

  SlotPlan plan;
  plan.interval_ns = sat_add(pause_ns, w);
  plan.hold_ns = hold;
  plan.rate = pause_ns != 0 ? kNsPerSec / static_cast<double>(plan.interval_ns) : reported;
  return plan;
}

}  // namespace kv::engine
