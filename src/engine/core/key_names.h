#pragma once

// Key and button names of the configuration, resolved to Linux input event
// codes.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kv::engine {

// One Linux input event code (KEY_* or BTN_*), 1 … 767.
struct KeyBinding {
  std::uint16_t code = 0;
  bool operator==(const KeyBinding&) const = default;
};

inline constexpr std::uint16_t kKeyMax = 767;
inline constexpr std::uint16_t kBtnLeft = 0x110;
inline constexpr std::uint16_t kBtnExtra = 276;
inline constexpr std::uint16_t kKeyF = 33;

// BTN_LEFT … BTN_TASK: the codes a virtual mouse carries.
[[nodiscard]] constexpr bool is_mouse_button(std::uint16_t code) noexcept {
  return (code & 0xFFF8) == 0x110;
}
[[nodiscard]] constexpr bool is_mouse_button(KeyBinding b) noexcept {
  return is_mouse_button(b.code);
}

struct KeyNameRow {
  std::string_view name;
  std::uint16_t code;
};

// The fixed, ordered name table (Linux names, lower case, KEY_ prefix dropped).
extern const std::array<KeyNameRow, 90> kKeyNameTable;

// The keys the virtual keyboard carries: the keyboard rows of the name table
// (the mouse buttons go to the virtual mouse), in increasing order. Nothing
// the desktop acts on by itself from any keyboard (KEY_POWER, KEY_SLEEP,
// KEY_WAKEUP, KEY_SUSPEND, SysRq) is among them; the kernel module's
// keyboard carries the same set.
[[nodiscard]] std::span<const std::uint16_t> keyboard_key_codes() noexcept;

// No binding for an empty text, "off", "none" or anything unrecognised.
[[nodiscard]] std::optional<KeyBinding> parse_key_name(std::string_view text);

// The code of `text`, or `fallback` when it gives no binding.
[[nodiscard]] std::uint16_t key_code_or(std::string_view text, std::uint16_t fallback);

}  // namespace kv::engine
