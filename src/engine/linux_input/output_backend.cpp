#include "engine/linux_input/output_backend.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "engine/core/key_names.h"
#include "engine/linux_input/raw_syscall.h"

namespace kv::engine {

using platform::UniqueFd;

namespace {

// The negated test also catches NaN, which becomes 1 like any value that rounds below 1. The limit
// is applied before the cast because converting an out-of-range double is undefined: 0.4 gives 1
// and 20000 gives 10000.
std::uint32_t round_rate(double value) {
  const double r = std::round(value);  // halves away from zero
  if (!(r >= 1.0)) return 1;
  return static_cast<std::uint32_t>(std::min(r, static_cast<double>(kKernelMaxRate)));
}

// The numbers are spelled out, not cast from the enum, so reordering the enum doesn't change what
// the module receives. A value outside the named profiles gives 0, the same as classic.
std::uint8_t kernel_profile(config::Profile p) {
  switch (p) {
    case config::Profile::auto_sync:
      return 5;
    case config::Profile::frame_sync:
      return 2;
    case config::Profile::ping_wave:
      return 6;
    case config::Profile::clash:
      return 1;
    case config::Profile::ramp:
      return 3;
    case config::Profile::raw:
      return 4;
    case config::Profile::classic:
      return 0;
  }
  return 0;
}

}  // namespace

KernelParams build_kernel_params(const config::AppConfig& config, const engine::Bindings& bindings, double fps,
                                 double ping_ms, bool start) {
  KernelParams p;
  p.rate = round_rate(config.kps);
  // 0 asks the module for its automatic hold; a fixed one is kept to its floor.
  p.hold_us = config.hold_us == 0 ? 0 : std::max(config.hold_us, kKernelMinHoldUs);
  p.min_gap_us = 1200;
  p.arm_us = config.arm_ms * 1000;
  p.tap_us = 16000;
  p.ramp_start_rate = round_rate(config.ramp_start_kps);
  p.ramp_ms = config.ramp_ms;
  if (fps >= 30.0 && config.auto_sober_sync) {
    p.fps = static_cast<std::uint32_t>(std::clamp(std::round(fps), 30.0, 1000.0));
  } else {
    p.fps = std::clamp<std::uint32_t>(config.fps_target, 30, 1000);
  }
  p.edges_per_frame = std::min<std::uint32_t>(std::max<std::uint32_t>(config.edges_per_frame, 1), 16);
  p.wave_burst_count =
      static_cast<std::uint8_t>(std::min<std::uint32_t>(std::max<std::uint32_t>(config.wave_burst_count, 1), 12));
  if (config.wave_flush_us != 0) {
    p.wave_flush_100us = static_cast<std::uint8_t>(std::clamp<std::uint32_t>(config.wave_flush_us / 100, 5, 250));
  } else if (ping_ms > 1.0) {
    p.wave_flush_100us = static_cast<std::uint8_t>(std::clamp(std::round(2.2 * ping_ms), 20.0, 80.0));
  } else {
    p.wave_flush_100us = 33;
  }
  p.primary_code = bindings.primary;
  p.secondary_code = config.dual_channel ? bindings.secondary : 0;
  p.trigger_code = bindings.trigger;
  p.boost_code = bindings.boost;
  p.estop_code = bindings.emergency_stop;
  p.mode = config.mode == config::TriggerMode::toggle ? 1 : 0;
  p.profile = kernel_profile(config.profile);
  p.dual_active = (config.dual_channel && p.secondary_code != 0) ? 1 : 0;
  p.flags = kKernelFlagArmed;
  if (is_mouse_button(p.secondary_code)) p.flags |= kKernelFlagSecondaryMouse;
  if (start) p.flags |= kKernelFlagStart;
  return p;
}

std::expected<void, std::string> kernel_update(KernelDevice& device, const config::AppConfig& config,
                                               const engine::Bindings& bindings, double fps, double ping_ms) {
  return device.set(build_kernel_params(config, bindings, fps, ping_ms, false));
}

// Code 0 means no key and is skipped. The descriptor is looked up for each code because the two
// may sit on different devices, such as 272 on the mouse and 33 on the keyboard.
void release_output_keys(const OutputContext& context, std::uint16_t primary_code, std::uint16_t secondary_code) {
  if (primary_code != 0) (void)dispatch_key_event(context.fd_for_code(primary_code), kEvKey, primary_code, 0);
  if (secondary_code != 0) (void)dispatch_key_event(context.fd_for_code(secondary_code), kEvKey, secondary_code, 0);
}

PrebindStatus start_keeper_for(const BackendPaths& paths) {
  if (paths.keeper_executable) return ensure_keeper(paths.prebind(), *paths.keeper_executable);
  if (auto exe = own_executable()) return ensure_keeper(paths.prebind(), *exe);
  return prebind_status(paths.prebind());
}

std::expected<StartedOutput, std::string> start_output(const config::AppConfig& config,
                                                       const engine::Bindings& bindings, double fps, double ping_ms,
                                                       const LogSink& log, const BackendPaths& paths) {
  const auto backend = config.engine_backend;
  if (backend != config::EngineBackend::native_asm) {
    auto node = KernelDevice::open(paths.kernel_node);
    if (!node) {
      if (backend == config::EngineBackend::kernel) {
        log(fmt::format("[error] {}", node.error()));
        return std::unexpected(node.error());
      }
    } else {
      // Scoped so that a refused node is closed before the native start.
      KernelDevice device = std::move(*node);
      const bool v2 = device.v2();
      auto set = device.set(build_kernel_params(config, bindings, fps, ping_ms, true));
      if (set) return StartedOutput{std::move(device), std::string(v2 ? kKernelV2Label : kKernelV1Label)};
      if (backend == config::EngineBackend::kernel) {
        log(fmt::format("[error] {}", set.error()));
        return std::unexpected(set.error());
      }
      log(fmt::format("[warn] Kernel v2 ioctl fallback: {}", set.error()));
    }
  }

  // Native: the keeper's devices when it can lend them, else our own.
  start_keeper_for(paths);
  if (auto keyboard = request_keeper_fd('K', paths.keeper_socket)) {
    auto mouse = request_keeper_fd('M', paths.keeper_socket);
    KeeperLoan mouse_loan = mouse ? std::move(*mouse) : KeeperLoan{};
    OutputContext context(std::move(keyboard->device), std::move(mouse_loan.device), false);
    context.keep_loans(std::move(keyboard->connection), std::move(mouse_loan.connection));
    return StartedOutput{NativeOutput{std::move(context), true}, std::string()};
  }

  auto keyboard = create_virtual_keyboard(paths.uinput);
  if (!keyboard) {
    log(fmt::format("[error] {}", keyboard.error()));
    return std::unexpected(keyboard.error());
  }
  auto mouse = create_virtual_mouse(paths.uinput);
  UniqueFd mouse_fd = mouse ? mouse->take_fd() : UniqueFd();
  return StartedOutput{NativeOutput{OutputContext(keyboard->take_fd(), std::move(mouse_fd), true), false},
                       std::string()};
}

KernelPoll kernel_poll_from_info(const KernelInfo& info, double dt, std::uint32_t configured_rate) {
  dt = std::max(dt, 0.01);
  KernelPoll p;
  p.presses_primary = info.primary_presses;
  p.presses_secondary = info.secondary_presses;
  p.edges_per_sec = static_cast<double>(info.primary_presses + info.secondary_presses) / dt;
  p.primary_per_sec = static_cast<double>(info.primary_presses) / dt;
  p.secondary_per_sec = static_cast<double>(info.secondary_presses) / dt;
  p.latency.p50_us = info.jitter_samples == 0
                         ? 0.0
                         : static_cast<double>(info.jitter_sum_ns) / static_cast<double>(info.jitter_samples) / 1000.0;
  const double largest = static_cast<double>(info.max_jitter_ns) / 1000.0;
  const double bound = 2.5 * p.latency.p50_us + 1.0;
  p.latency.p95_us = std::isnan(bound) ? largest : std::min(largest, bound);
  p.latency.p99_us = largest;
  p.latency.max_us = largest;
  p.latency.t2f_us = static_cast<double>(info.t2f_ns) / 1000.0;
  p.latency.t2f_min_us = static_cast<double>(info.t2f_min_ns) / 1000.0;
  p.missed = info.missed;
  p.active = info.active != 0;
  p.configured_rate = configured_rate;
  return p;
}

KernelPoll kernel_poll_from_stats(const KernelStatsRecord& record, double dt) {
  dt = std::max(dt, 0.01);
  KernelPoll p;
  p.presses_primary = record.presses;
  p.edges_per_sec = static_cast<double>(record.presses) / dt;
  p.primary_per_sec = p.edges_per_sec;
  p.latency.p95_us = static_cast<double>(record.jitter_ns) / 1000.0;
  p.latency.max_us = p.latency.p95_us;
  return p;
}

// configured_rate comes from the record last stored in the device; figures from the stats path
// leave it at 0.
std::optional<KernelPoll> poll_kernel(const KernelDevice& device, double dt) {
  if (device.v2()) {
    if (auto info = device.info()) return kernel_poll_from_info(*info, dt, device.params().rate);
  }
  if (auto stats = device.stats()) return kernel_poll_from_stats(*stats, dt);
  return std::nullopt;
}

}  // namespace kv::engine
