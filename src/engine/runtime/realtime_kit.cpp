#include "engine/runtime/realtime_kit.h"

#include <fmt/format.h>
#include <sys/resource.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "platform/bus.h"
#include "platform/files.h"

namespace kv::engine {

namespace {

constexpr std::uint64_t kCallTimeoutUs = 1'000'000;  // the worker waits on these calls before its first press

struct MessageUnref {
  void operator()(sd_bus_message* m) const noexcept { sd_bus_message_unref(m); }
};

std::string describe(const char* what, int r, const sd_bus_error& error) {
  if (sd_bus_error_is_set(&error) != 0) {
    return fmt::format("RealtimeKit {}: {}", what, error.message != nullptr ? error.message : error.name);
  }
  return fmt::format("RealtimeKit {}: {}", what, platform::error_text(-r));
}

// One of RealtimeKit's per-thread requests: the thread id and one value.
template <typename Value>
std::expected<void, std::string> call_for_thread(sd_bus* bus, const char* method, const char* signature, pid_t thread,
                                                 Value value, const char* refused) {
  platform::BusError e;
  const std::string service(kRealtimeKitName);
  const std::string path(kRealtimeKitPath);
  const int r = sd_bus_call_method(bus, service.c_str(), path.c_str(), service.c_str(), method, &e.error, nullptr,
                                   signature, static_cast<std::uint64_t>(thread), value);
  if (r < 0) return std::unexpected(describe(refused, r, e.error));
  return {};
}

// The next basic value of the message, read as a `T` of D-Bus type `type`;
// none when it cannot be read or does not fit an int64.
template <typename T>
std::optional<std::int64_t> read_as_int64(sd_bus_message* message, char type) {
  T v = 0;
  if (sd_bus_message_read_basic(message, type, &v) < 0 || !std::in_range<std::int64_t>(v)) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// The integer types a property may arrive as.
using IntegerReader = std::optional<std::int64_t> (*)(sd_bus_message*, char);
constexpr std::pair<char, IntegerReader> kIntegerReaders[] = {
    {SD_BUS_TYPE_INT32, read_as_int64<std::int32_t>},
    {SD_BUS_TYPE_UINT32, read_as_int64<std::uint32_t>},
    {SD_BUS_TYPE_INT64, read_as_int64<std::int64_t>},
    {SD_BUS_TYPE_UINT64, read_as_int64<std::uint64_t>},
};

// RealtimeKit's properties are i (priorities) and x (the time limit); a
// service that sends another integer type is read as well.
std::expected<std::int64_t, std::string> read_integer_property(sd_bus* bus, const char* name) {
  platform::BusError e;
  sd_bus_message* raw = nullptr;
  const std::string service(kRealtimeKitName);
  const std::string path(kRealtimeKitPath);
  int r = sd_bus_call_method(bus, service.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get", &e.error,
                             &raw, "ss", service.c_str(), name);
  if (r < 0) return std::unexpected(describe(fmt::format("property {}", name).c_str(), r, e.error));
  std::unique_ptr<sd_bus_message, MessageUnref> reply(raw);
  char type = 0;
  const char* contents = nullptr;
  r = sd_bus_message_peek_type(reply.get(), &type, &contents);
  if (r < 0) return std::unexpected(fmt::format("RealtimeKit property {}: unreadable reply", name));
  if (type == SD_BUS_TYPE_VARIANT) {
    r = sd_bus_message_enter_container(reply.get(), SD_BUS_TYPE_VARIANT, contents);
    if (r < 0 || sd_bus_message_peek_type(reply.get(), &type, nullptr) < 0) {
      return std::unexpected(fmt::format("RealtimeKit property {}: unreadable reply", name));
    }
  }
  for (const auto& [integer_type, read] : kIntegerReaders) {
    if (integer_type != type) continue;
    if (const auto value = read(reply.get(), type)) return *value;
  }
  return std::unexpected(fmt::format("RealtimeKit property {}: not an integer", name));
}

}  // namespace

void RealtimeKit::BusClose::operator()(sd_bus* bus) const noexcept {
  sd_bus_flush_close_unref(bus);
}

std::expected<RealtimeKit, std::string> RealtimeKit::connect(const std::string& address) {
  sd_bus* bus = nullptr;
  if (const int r = platform::open_bus(address, &bus); r < 0) {
    return std::unexpected(fmt::format("system bus unreachable: {}", platform::error_text(-r)));
  }
  (void)sd_bus_set_method_call_timeout(bus, kCallTimeoutUs);
  return RealtimeKit(bus);
}

std::expected<RealtimeKitLimits, std::string> RealtimeKit::limits() {
  RealtimeKitLimits out;
  auto prio = read_integer_property(bus_.get(), "MaxRealtimePriority");
  if (!prio) return std::unexpected(prio.error());
  auto nice = read_integer_property(bus_.get(), "MinNiceLevel");
  if (!nice) return std::unexpected(nice.error());
  auto rttime = read_integer_property(bus_.get(), "RTTimeUSecMax");
  if (!rttime) return std::unexpected(rttime.error());
  if (*prio < 0 || *prio > 99 || *nice < -20 || *nice > 19 || *rttime <= 0) {
    return std::unexpected(
        fmt::format("RealtimeKit limits out of range (priority {}, nice {}, rttime {} µs)", *prio, *nice, *rttime));
  }
  out.max_realtime_priority = static_cast<std::int32_t>(*prio);
  out.min_nice_level = static_cast<std::int32_t>(*nice);
  out.rttime_usec_max = *rttime;
  return out;
}

std::expected<void, std::string> RealtimeKit::make_thread_realtime(pid_t thread, std::uint32_t priority) {
  return call_for_thread(bus_.get(), "MakeThreadRealtime", "tu", thread, priority, "refused real-time scheduling");
}

std::expected<void, std::string> RealtimeKit::make_thread_high_priority(pid_t thread, std::int32_t nice) {
  return call_for_thread(bus_.get(), "MakeThreadHighPriority", "ti", thread, nice, "refused a raised priority");
}

std::expected<void, std::string> cap_rttime(std::int64_t usec) {
  if (usec <= 0) return std::unexpected("RLIMIT_RTTIME: no limit to set");
  rlimit current{};
  if (getrlimit(RLIMIT_RTTIME, &current) != 0) {
    return std::unexpected(fmt::format("RLIMIT_RTTIME: {}", platform::last_error().message()));
  }
  const auto wanted = static_cast<rlim_t>(usec);
  if (current.rlim_max != RLIM_INFINITY && current.rlim_max <= wanted) return {};
  rlimit next{};
  next.rlim_max = wanted;
  next.rlim_cur = wanted;
  if (setrlimit(RLIMIT_RTTIME, &next) != 0) {
    return std::unexpected(fmt::format("RLIMIT_RTTIME: {}", platform::last_error().message()));
  }
  return {};
}

}  // namespace kv::engine
