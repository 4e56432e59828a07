#pragma once

// Client of RealtimeKit (org.freedesktop.RealtimeKit1), the desktop service
// that hands real-time scheduling or a raised priority to threads of users who
// may not set them themselves. It sits on the system bus; a caller may point it
// at another bus (a test's private one).

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

struct sd_bus;

namespace kv::engine {

inline constexpr std::string_view kRealtimeKitName = "org.freedesktop.RealtimeKit1";
inline constexpr std::string_view kRealtimeKitPath = "/org/freedesktop/RealtimeKit1";

// What the service allows: the highest SCHED_FIFO priority, the lowest nice
// value, and the RLIMIT_RTTIME (µs) a process must have before it is granted
// real-time scheduling.
struct RealtimeKitLimits {
  std::int32_t max_realtime_priority = 0;
  std::int32_t min_nice_level = 0;
  std::int64_t rttime_usec_max = 0;
};

class RealtimeKit {
 public:
  // `address` empty: the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the
  // standard socket). Fails when no bus answers; the service itself is only
  // looked for by the calls below.
  [[nodiscard]] static std::expected<RealtimeKit, std::string> connect(const std::string& address = {});

  [[nodiscard]] std::expected<RealtimeKitLimits, std::string> limits();
  // `thread` is a kernel thread id of this process.
  [[nodiscard]] std::expected<void, std::string> make_thread_realtime(pid_t thread, std::uint32_t priority);
  [[nodiscard]] std::expected<void, std::string> make_thread_high_priority(pid_t thread, std::int32_t nice);

 private:
  struct BusClose {
    void operator()(sd_bus* bus) const noexcept;
  };
  explicit RealtimeKit(sd_bus* bus) noexcept : bus_(bus) {}
  std::unique_ptr<sd_bus, BusClose> bus_;
};

// Lowers RLIMIT_RTTIME (soft and hard) to `usec` unless it is already at or
// below it: RealtimeKit refuses a process whose real-time threads could run
// unbounded. A thread that exceeds the limit without blocking is killed.
[[nodiscard]] std::expected<void, std::string> cap_rttime(std::int64_t usec);

}  // namespace kv::engine
