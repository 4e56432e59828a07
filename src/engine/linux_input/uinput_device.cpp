#include "engine/linux_input/uinput_device.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "engine/core/key_names.h"
#include "engine/linux_input/raw_syscall.h"
#include "platform/files.h"
#include "platform/text.h"

namespace kv::engine {

// The old device is destroyed before the new descriptor moves in, and the self-check keeps an
// object from destroying its own device. The moved_ flag travels along with the descriptor.
VirtualUinputDevice& VirtualUinputDevice::operator=(VirtualUinputDevice&& other) noexcept {
  if (this != &other) {
    destroy();
    fd_ = std::move(other.fd_);
    moved_ = other.moved_;
  }
  return *this;
}

VirtualUinputDevice::~VirtualUinputDevice() {
  destroy();
}

platform::UniqueFd VirtualUinputDevice::take_fd() {
  // An empty descriptor throws as well, so a default-constructed or destroyed device cannot be
  // taken.
  if (moved_ || !fd_.valid()) throw std::logic_error("VirtualUinputDevice fd already moved");
  moved_ = true;
  return std::move(fd_);
}

void VirtualUinputDevice::destroy() noexcept {
  if (fd_.valid()) destroy_uinput_fd(std::move(fd_));
}

void destroy_uinput_fd(platform::UniqueFd fd) noexcept {
  if (!fd.valid()) return;
  (void)raw_ioctl(fd.get(), kUiDevDestroy, 0);
  // Closed only now, because the destroy request needs an open descriptor.
  fd.reset();
}

namespace {

struct DeviceSpec {
  const char* name;
  std::uint16_t product;
  bool mouse;
};

std::string ioctl_error(unsigned long request, long result) {
  // raw_ioctl reports failure as a negative errno in its result, so -22 is printed as 22.
  return fmt::format("uinput ioctl 0x{:x} failed with errno {}", request, -result);
}

std::expected<VirtualUinputDevice, std::string> create_device(const std::filesystem::path& path,
                                                              const DeviceSpec& spec) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    return std::unexpected(fmt::format(
        "Cannot open /dev/uinput ({}). Add yourself to the 'input' group and install 90-korvanteth-uinput.rules.",
        platform::last_error().message()));
  }
  const int d = fd.get();
  auto set = [d](unsigned long request, unsigned long value) -> std::expected<void, std::string> {
    const long r = raw_ioctl(d, request, value);
    if (r < 0) return std::unexpected(ioctl_error(request, r));
    return {};
  };
  // Each failed step returns at once; `fd` closes on the way out, so no
  // half-configured device survives.
  if (auto r = set(kUiSetEvBit, kEvKey); !r) return std::unexpected(r.error());
  if (spec.mouse) {
    if (auto r = set(kUiSetEvBit, kEvRel); !r) return std::unexpected(r.error());
  }
  if (auto r = set(kUiSetEvBit, kEvSyn); !r) return std::unexpected(r.error());
  if (spec.mouse) {
    for (const std::uint16_t code : virtual_mouse_key_codes()) {
      if (auto r = set(kUiSetKeyBit, code); !r) return std::unexpected(r.error());
    }
    for (unsigned long axis : {0UL /*REL_X*/, 1UL /*REL_Y*/}) {
      if (auto r = set(kUiSetRelBit, axis); !r) return std::unexpected(r.error());
    }
  } else {
    // Only the keys the program can bind: a program that borrows this
    // keyboard (from the keeper) must not be able to power off or suspend
    // the machine through it.
    for (const std::uint16_t code : keyboard_key_codes()) {
      if (auto r = set(kUiSetKeyBit, code); !r) return std::unexpected(r.error());
    }
  }

  UinputSetup setup{};
  setup.bustype = 0x03;  // BUS_USB
  setup.vendor = 0x4B56;
  setup.product = spec.product;
  setup.version = 0x0003;
  std::strncpy(setup.name, spec.name, sizeof(setup.name) - 1);
  setup.ff_effects_max = 0;
  if (const long r = raw_ioctl(d, kUiDevSetup, reinterpret_cast<unsigned long>(&setup)); r < 0) {
    return std::unexpected(fmt::format("UI_DEV_SETUP failed (errno {})", -r));
  }
  if (const long r = raw_ioctl(d, kUiDevCreate, 0); r < 0) {
    return std::unexpected(fmt::format("UI_DEV_CREATE failed (errno {})", -r));
  }
  return VirtualUinputDevice(std::move(fd));
}

}  // namespace

std::vector<std::uint16_t> virtual_mouse_key_codes() {
  return {272, 273, 274, 275, 276};
}

// The name must keep a prefix that is_own_device_name knows; otherwise the trigger watcher would
// pick up this keyboard's output as physical input.
std::expected<VirtualUinputDevice, std::string> create_virtual_keyboard(const std::filesystem::path& uinput_path) {
  return create_device(uinput_path, {kKeyboardName, 0x0001, false});
}

std::expected<VirtualUinputDevice, std::string> create_virtual_mouse(const std::filesystem::path& uinput_path) {
  return create_device(uinput_path, {kMouseName, 0x0002, true});
}

std::string read_device_name(int fd) {
  char buf[256] = {};
  const int r = ::ioctl(fd, kEviocgName256, buf);
  if (r <= 0) return {};
  // The result is a byte count that can include the terminating NUL; strnlen then cuts at the
  // first NUL without reading past the reported bytes.
  const std::size_t limit = std::min<std::size_t>(static_cast<std::size_t>(r), sizeof(buf));
  const std::size_t len = ::strnlen(buf, limit);
  const std::string decoded = platform::utf8_lossy(std::string_view(buf, len));
  return std::string(platform::trim(decoded));
}

}  // namespace kv::engine
