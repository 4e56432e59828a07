#include "engine/linux_input/kernel_device.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>

#include "engine/linux_input/raw_syscall.h"
#include "platform/files.h"

namespace kv::engine {

KernelParamsV1 to_v1(const KernelParams& p) noexcept {
  KernelParamsV1 v1;
  v1.rate = p.rate;
  v1.hold_us = p.hold_us;
  v1.primary_code = p.primary_code;
  v1.reserved = p.reserved0;
  return v1;
}

KernelParams disarmed(const KernelParams& p) noexcept {
  KernelParams off = p;
  off.trigger_code = 0;
  // Only the armed and start bits are cleared; other flags and the timing fields pass through
  // unchanged.
  off.flags = static_cast<std::uint8_t>(off.flags & ~(kKernelFlagArmed | kKernelFlagStart));
  return off;
}

KernelParams paused_form(const KernelParams& p) noexcept {
  KernelParams paused = p;
  // A disarming record stays one.
  if ((p.flags & kKernelFlagArmed) != 0) paused.flags = static_cast<std::uint8_t>(p.flags | kKernelFlagPaused);
  return paused;
}

std::optional<std::string> kernel_params_conflict(const KernelParams& p) {
  if ((p.flags & kKernelFlagArmed) == 0) return std::nullopt;
  if (p.estop_code != 0 && p.estop_code == p.trigger_code) {
    return std::string(
        "The emergency-stop key is the trigger key: the kernel module cannot tell the two apart. Bind another "
        "emergency-stop key");
  }
  if (p.secondary_code != 0 && p.secondary_code == p.primary_code) {
    return std::string(
        "The secondary output key is the primary one: the kernel module cannot press one key on two channels. "
        "Choose another secondary key");
  }
  return std::nullopt;
}

std::expected<KernelDevice, std::string> KernelDevice::open(const std::filesystem::path& node) {
  platform::UniqueFd fd(::open(node.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return std::unexpected(fmt::format("Cannot open /dev/korvanteth ({})", platform::last_error().message()));
  KernelDevice dev;
  dev.fd_ = std::move(fd);
  const auto info = dev.info();
  dev.v2_ = info.has_value() && info->version >= 2;
  if (info.has_value() && info->version >= 1) dev.version_ = info->version;
  return dev;
}

std::expected<void, std::string> KernelDevice::set(const KernelParams& params) {
  // Refused here with a reason rather than by the module with EINVAL.
  if (auto conflict = kernel_params_conflict(params)) return std::unexpected(std::move(*conflict));
  // Kept only once the module took it: params_ is what the module runs.
  auto sent = send(paused_ ? while_paused(params) : params);
  if (sent) params_ = params;
  return sent;
}

std::expected<void, std::string> KernelDevice::set_paused(bool paused) {
  if (paused == paused_) return {};
  if (!v2_) {
    // The short record has no trigger and no arming to take away.
    paused_ = paused;
    return std::unexpected(std::string(
        "The loaded kernel module (version 1) cannot pause: load the current module or use the user-space backend"));
  }
  if (paused) {
    auto sent = send(while_paused(params_));
    if (sent) paused_ = true;
    return sent;
  }
  KernelParams again = params_;
  again.flags = static_cast<std::uint8_t>(again.flags & ~kKernelFlagStart);
  // A refused resume leaves the module disarmed, and says so by staying paused.
  auto sent = send(again);
  if (sent) paused_ = false;
  return sent;
}

KernelParams KernelDevice::while_paused(const KernelParams& params) const noexcept {
  return version_ >= kKernelPauseVersion ? paused_form(params) : disarmed(params);
}

std::expected<void, std::string> KernelDevice::send(const KernelParams& params) {
  KernelParams record = params;
  if (v2_) {
    const long r = raw_ioctl(fd_.get(), kKvIocSetV2, reinterpret_cast<unsigned long>(&record));
    // raw_ioctl returns a negative error number, so the code is taken from `r` and not from errno.
    if (r < 0) return std::unexpected(fmt::format("KV_IOC_SET_V2 failed (errno {})", -r));
  } else {
    KernelParamsV1 v1 = to_v1(record);
    const long r = raw_ioctl(fd_.get(), kKvIocSet, reinterpret_cast<unsigned long>(&v1));
    if (r < 0) return std::unexpected(fmt::format("KV_IOC_SET failed (errno {})", -r));
  }
  return {};
}

std::expected<KernelInfo, long> KernelDevice::info() const {
  KernelInfo info{};
  const long r = raw_ioctl(fd_.get(), kKvIocInfo, reinterpret_cast<unsigned long>(&info));
  // An unexpected positive result also counts as failure and is reported as EIO.
  if (r != 0) return std::unexpected(r < 0 ? -r : EIO);
  return info;
}

std::expected<KernelStatsRecord, long> KernelDevice::stats() const {
  KernelStatsRecord rec{};
  const long r = raw_ioctl(fd_.get(), kKvIocStats, reinterpret_cast<unsigned long>(&rec));
  if (r < 0) return std::unexpected(-r);
  return rec;
}

void KernelDevice::stop() noexcept {
  // Makes a second call harmless. The disarmed record must go out before the descriptor closes.
  if (!fd_) return;
  (void)send(disarmed(params_));
  fd_.reset();
}

}  // namespace kv::engine
