#pragma once

// System calls issued directly with the x86-64 `syscall` instruction, without
// the C library, for the output hot path and the uinput/kernel-node requests.
// Results are the kernel's raw values: negative means the negated errno.

#include <cstddef>
#include <cstdint>

namespace kv::engine {

inline constexpr std::uint16_t kEvSyn = 0;
inline constexpr std::uint16_t kEvKey = 1;
inline constexpr std::size_t kInputEventSize = 24;
inline constexpr std::size_t kDispatchRecordSize = 2 * kInputEventSize;

[[nodiscard]] long raw_ioctl(int fd, unsigned long request, unsigned long arg) noexcept;
[[nodiscard]] long raw_write(int fd, const void* data, std::size_t length) noexcept;

// Writes one event (time 0, `type`, `code`, `value`) followed by an all-zero
// EV_SYN/SYN_REPORT event: 48 bytes in a single write. Returns 48 on success,
// a short count, or the negated errno. Allocates nothing, calls no library.
long dispatch_key_event(int fd, std::uint16_t type, std::uint16_t code, std::int32_t value) noexcept;

}  // namespace kv::engine
