#pragma once

// The program's two virtual input devices, created through uinput.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/linux_input/raw_syscall.h"
#include "platform/unique_fd.h"

namespace kv::engine {

inline constexpr const char* kUinputPath = "/dev/uinput";
inline constexpr const char* kKeyboardName = "Korvanteth-Virtual-Keyboard";
inline constexpr const char* kMouseName = "Korvanteth-Virtual-Mouse";

// uinput requests as the kernel defines them.
inline constexpr unsigned long kUiSetEvBit = 0x40045564;
inline constexpr unsigned long kUiSetKeyBit = 0x40045565;
inline constexpr unsigned long kUiSetRelBit = 0x40045566;
inline constexpr unsigned long kUiDevSetup = 0x405C5503;
inline constexpr unsigned long kUiDevCreate = 0x5501;
inline constexpr unsigned long kUiDevDestroy = 0x5502;
// EVIOCGNAME(256).
inline constexpr unsigned long kEviocgName256 = 0x81004506;

inline constexpr std::uint16_t kEvRel = 2;

// The kernel's struct uinput_setup.
struct UinputSetup {
  std::uint16_t bustype;
  std::uint16_t vendor;
  std::uint16_t product;
  std::uint16_t version;
  char name[80];
  std::uint32_t ff_effects_max;
};
static_assert(sizeof(UinputSetup) == 92);

// An open /dev/uinput descriptor with a created device. Dropped while still
// holding the descriptor, it destroys the device; once the descriptor was
// moved out, the new owner decides.
class VirtualUinputDevice {
 public:
  VirtualUinputDevice() = default;
  explicit VirtualUinputDevice(platform::UniqueFd fd) noexcept : fd_(std::move(fd)) {}
  VirtualUinputDevice(VirtualUinputDevice&&) noexcept = default;
  VirtualUinputDevice& operator=(VirtualUinputDevice&& other) noexcept;
  VirtualUinputDevice(const VirtualUinputDevice&) = delete;
  VirtualUinputDevice& operator=(const VirtualUinputDevice&) = delete;
  ~VirtualUinputDevice();

  [[nodiscard]] int fd() const noexcept { return fd_.get(); }
  [[nodiscard]] bool holds_fd() const noexcept { return fd_.valid(); }

  // Hands the descriptor to a new owner. Calling it a second time is a
  // programming error and throws std::logic_error.
  [[nodiscard]] platform::UniqueFd take_fd();

  // UI_DEV_DESTROY, then close. No-op without a descriptor.
  void destroy() noexcept;

 private:
  platform::UniqueFd fd_;
  bool moved_ = false;
};

// UI_DEV_DESTROY on a uinput descriptor (errors ignored), then close it.
void destroy_uinput_fd(platform::UniqueFd fd) noexcept;

// The buttons the virtual mouse carries: BTN_LEFT to BTN_EXTRA. The virtual
// keyboard carries keyboard_key_codes().
[[nodiscard]] std::vector<std::uint16_t> virtual_mouse_key_codes();

[[nodiscard]] std::expected<VirtualUinputDevice, std::string> create_virtual_keyboard(
    const std::filesystem::path& uinput_path = kUinputPath);
[[nodiscard]] std::expected<VirtualUinputDevice, std::string> create_virtual_mouse(
    const std::filesystem::path& uinput_path = kUinputPath);

// EVIOCGNAME of an evdev descriptor: up to the first NUL, lossy UTF-8,
// trimmed; empty when the request fails.
[[nodiscard]] std::string read_device_name(int fd);

}  // namespace kv::engine
