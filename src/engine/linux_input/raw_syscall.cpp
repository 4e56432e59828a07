#include "engine/linux_input/raw_syscall.h"

#include <linux/input.h>

namespace kv::engine {

namespace {

constexpr long kSysWrite = 1;
constexpr long kSysIoctl = 16;

// The kernel's own record layout; the dispatch record is two of them.
static_assert(sizeof(struct input_event) == kInputEventSize, "x86-64 input_event is 24 bytes");

inline long syscall3(long number, long a, long b, long c) noexcept {
  long ret;
  asm volatile("syscall" : "=a"(ret) : "0"(number), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
  return ret;
}

}  // namespace

long raw_ioctl(int fd, unsigned long request, unsigned long arg) noexcept {
  return syscall3(kSysIoctl, fd, static_cast<long>(request), static_cast<long>(arg));
}

long raw_write(int fd, const void* data, std::size_t length) noexcept {
  return syscall3(kSysWrite, fd, reinterpret_cast<long>(data), static_cast<long>(length));
}

long dispatch_key_event(int fd, std::uint16_t type, std::uint16_t code, std::int32_t value) noexcept {
  // Time fields stay zero: the kernel stamps the events. The second record,
  // all zero, is EV_SYN / SYN_REPORT / 0.
  struct input_event record[2] = {};
  record[0].type = type;
  record[0].code = code;
  record[0].value = value;
  return raw_write(fd, record, sizeof(record));
}

}  // namespace kv::engine
