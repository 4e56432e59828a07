#include "engine/linux_input/input_devices.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "engine/linux_input/uinput_device.h"

namespace kv::engine {

using platform::UniqueFd;

bool is_own_device_name(std::string_view name) noexcept {
  return (name.size() >= 10 && name.starts_with("Korvanteth")) || (name.size() >= 9 && name.starts_with("Glimmerhold"));
}

std::expected<UniqueFd, int> open_input_device(const std::filesystem::path& node) {
  UniqueFd fd(::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  if (is_own_device_name(read_device_name(fd.get()))) return UniqueFd();
  unsigned char bits[8] = {};
  const int r = ::ioctl(fd.get(), kEviocgBitEv8, bits);
  if (r <= 0 || (bits[0] & 0x02) == 0) return UniqueFd();
  return fd;
}

bool read_key_map(int fd, std::span<unsigned char, 96> keys) {
  return ::ioctl(fd, kEviocgKey96, keys.data()) >= 0;
}

UniqueFd open_key_map_descriptor(int watched_fd) {
  // Through /proc the same node is opened afresh: a new evdev client with a
  // queue of its own, not a duplicate sharing the watched one's.
  const std::string self = fmt::format("/proc/self/fd/{}", watched_fd);
  UniqueFd fd(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat opened {};
  struct stat watched {};
  if (!fd || ::fstat(fd.get(), &opened) != 0 || ::fstat(watched_fd, &watched) != 0) return UniqueFd();
  // Only a character device gets a queue of its own; anything else (a pipe in
  // place of a device) would share the watched queue.
  if (!S_ISCHR(opened.st_mode) || opened.st_rdev != watched.st_rdev) return UniqueFd();
  return fd;
}

std::vector<UniqueFd> discover_input_devices(const std::filesystem::path& input_root) {
  std::vector<UniqueFd> kept;
  for (int n = 0; n < 64; ++n) {
    auto fd = open_input_device(input_root / fmt::format("event{}", n));
    if (fd && *fd) kept.push_back(std::move(*fd));
  }
  return kept;
}

}  // namespace kv::engine
