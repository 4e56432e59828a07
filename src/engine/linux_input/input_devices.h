#pragma once

// The physical keyboards and mice under /dev/input, as the trigger watcher
// reads them: opening a node to watch (never grabbing it), discovering the
// watched set, and reading a device's key map.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace kv::engine {

inline constexpr unsigned long kEviocgBitEv8 = 0x80084520;  // EVIOCGBIT(0, 8)
inline constexpr unsigned long kEviocgKey96 = 0x80604518;   // EVIOCGKEY(96)
inline constexpr std::uint16_t kSynDropped = 3;

// Opens one evdev node to watch: the descriptor, an invalid descriptor when
// the node is no device to watch (one of the program's own virtual devices,
// or one without EV_KEY), or the errno of the failed open.
using DeviceOpener = std::function<std::expected<platform::UniqueFd, int>(const std::filesystem::path&)>;
[[nodiscard]] std::expected<platform::UniqueFd, int> open_input_device(const std::filesystem::path& node);

// Reads a device's key map (EVIOCGKEY, 96 bytes); false when it cannot.
using KeyMapReader = std::function<bool(int fd, std::span<unsigned char, 96> keys)>;
[[nodiscard]] bool read_key_map(int fd, std::span<unsigned char, 96> keys);

// A second descriptor on the node a watched descriptor reads, to read the key
// map through: EVIOCGKEY also drops the key events still queued for the
// descriptor it is asked on, so asking on the watched one would lose a press
// that arrived just before. Never read for events. An invalid descriptor when
// the node cannot be opened again (the key map is then read through the
// watched descriptor).
using KeyMapOpener = std::function<platform::UniqueFd(int watched_fd)>;
[[nodiscard]] platform::UniqueFd open_key_map_descriptor(int watched_fd);

// The evdev devices to watch: <root>/event0 … event63 that open, are not one
// of the program's own virtual devices and report EV_KEY; in that order.
[[nodiscard]] std::vector<platform::UniqueFd> discover_input_devices(
    const std::filesystem::path& input_root = "/dev/input");

// Whether an evdev device name is one of the program's own (or an earlier
// version's) virtual devices.
[[nodiscard]] bool is_own_device_name(std::string_view name) noexcept;

}  // namespace kv::engine
