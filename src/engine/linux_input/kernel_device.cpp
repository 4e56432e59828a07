#include "engine/linux_input/kernel_device.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "engine/linux_input/raw_syscall.h"

namespace kv::input {

KernelParamsV1 to_v1(const KernelParams& p) noexcept {
  KernelParamsV1 v1;
  v1.rate = p.rate;
  v1.hold_us = p.hold_us;
  v1.primary_code = p.primary_code;
  v1.reserved = p.reserved0;
  return v1;
}

std::expected<KernelDevice, std::string> KernelDevice::open(const std::filesystem::path& node) {
  platform::UniqueFd fd(::open(node.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return std::unexpected(fmt::format("Cannot open /dev/korvanteth ({})", std::strerror(errno)));
  KernelDevice dev;
  dev.fd_ = std::move(fd);
  const auto info = dev.info();
  dev.v2_ = info.has_value() && info->version >= 2;
  return dev;
}

std::expected<void, std::string> KernelDevice::set(const KernelParams& params) {
  params_ = params;
  if (v2_) {
    const long r = raw_ioctl(fd_.get(), kKvIocSetV2, reinterpret_cast<unsigned long>(&params_));
    if (r < 0) return std::unexpected(fmt::format("KV_IOC_SET_V2 failed (errno {})", -r));
  } else {
    KernelParamsV1 v1 = to_v1(params_);
    const long r = raw_ioctl(fd_.get(), kKvIocSet, reinterpret_cast<unsigned long>(&v1));
    if (r < 0) return std::unexpected(fmt::format("KV_IOC_SET failed (errno {})", -r));
  }
  return {};
}

std::expected<KernelInfo, long> KernelDevice::info() const {
  KernelInfo info{};
  const long r = raw_ioctl(fd_.get(), kKvIocInfo, reinterpret_cast<unsigned long>(&info));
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
  if (!fd_) return;
  KernelParams off = params_;
  off.trigger_code = 0;
  off.flags = static_cast<std::uint8_t>(off.flags & ~kKernelFlagArmed);
  (void)set(off);
  fd_.reset();
}

bool kernel_node_available(const std::filesystem::path& node) {
  platform::UniqueFd fd(::open(node.c_str(), O_RDWR | O_CLOEXEC));
  return fd.valid();
}

}  // namespace kv::input
