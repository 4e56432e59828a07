// A stand-in for logind (org.freedesktop.login1) on a private bus: the
// manager and one session whose Active and LockedHint the test sets, served
// and announced on the stand-in's own thread, and the manager's
// PrepareForSleep. For the session-following code.
#pragma once

#include <systemd/sd-bus.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/private_bus.h"

namespace kv::test {

inline constexpr const char* kSessionPath = "/org/freedesktop/login1/session/_31";

// What the stand-in logind answers; the test flips it, the service thread
// announces it.
struct LogindScript {
  std::atomic<bool> active{true};
  std::atomic<bool> locked{false};
  std::atomic<bool> announce{false};
  std::atomic<int> sleep_signal{-1};  // PrepareForSleep(this) to announce; -1: none
  std::atomic<int> lookups{0};
  std::atomic<bool> pid_has_session{true};  // false: as for a program in an app scope
  std::atomic<std::uint64_t> timestamp_us{0};  // when the session began (realtime µs)
  std::vector<std::string> names;           // GetSession arguments, on the service thread
  // Delay locks handed out by Inhibit: our end of each (the caller holds the
  // other; closing it releases the lock, as with logind's fifo).
  std::mutex lock_mutex;
  std::vector<int> lock_ends;
  ~LogindScript() {
    for (int fd : lock_ends) ::close(fd);
  }
  // Whether the latest delay lock is still held.
  bool lock_held() {
    std::lock_guard lock(lock_mutex);
    if (lock_ends.empty()) return false;
    pollfd p{lock_ends.back(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }
};

inline int inhibit(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto& script = *static_cast<LogindScript*>(userdata);
  const char* what = nullptr;
  const char* who = nullptr;
  const char* why = nullptr;
  const char* mode = nullptr;
  if (sd_bus_message_read(m, "ssss", &what, &who, &why, &mode) < 0) return -EINVAL;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -errno;
  const int r = sd_bus_reply_method_return(m, "h", p[1]);
  ::close(p[1]);
  std::lock_guard lock(script.lock_mutex);
  script.lock_ends.push_back(p[0]);
  return r;
}

inline int get_session_by_pid(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto& script = *static_cast<LogindScript*>(userdata);
  std::uint32_t pid = 0;
  if (sd_bus_message_read(m, "u", &pid) < 0) return -EINVAL;
  ++script.lookups;
  if (!script.pid_has_session)
    return sd_bus_error_set(error, "org.freedesktop.login1.NoSessionForPID",
                            "PID does not belong to any known session");
  return sd_bus_reply_method_return(m, "o", kSessionPath);
}
inline int get_session(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto& script = *static_cast<LogindScript*>(userdata);
  const char* name = nullptr;
  if (sd_bus_message_read(m, "s", &name) < 0) return -EINVAL;
  script.names.emplace_back(name);
  if (std::string_view(name) != "auto")
    return sd_bus_error_set(error, "org.freedesktop.login1.NoSuchSession", "No such session");
  return sd_bus_reply_method_return(m, "o", kSessionPath);
}
inline int get_active(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
  return sd_bus_message_append(reply, "b", static_cast<int>(static_cast<LogindScript*>(userdata)->active.load()));
}
inline int get_locked(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
  return sd_bus_message_append(reply, "b", static_cast<int>(static_cast<LogindScript*>(userdata)->locked.load()));
}
inline int get_timestamp(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                         sd_bus_error*) {
  return sd_bus_message_append(reply, "t", static_cast<LogindScript*>(userdata)->timestamp_us.load());
}

inline const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetSessionByPID", "u", "o", get_session_by_pid, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetSession", "s", "o", get_session, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Inhibit", "ssss", "h", inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};
inline const sd_bus_vtable kSessionVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Active", "b", get_active, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("LockedHint", "b", get_locked, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Timestamp", "t", get_timestamp, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

// org.freedesktop.login1 on a private bus: the manager and one session,
// served (and its changes announced) on the stand-in's own thread.
class StandInLogind {
 public:
  explicit StandInLogind(const std::string& address)
      : service_(address, "org.freedesktop.login1",
                 {BusObject{"/org/freedesktop/login1", "org.freedesktop.login1.Manager", kManagerVtable, &script_},
                  BusObject{kSessionPath, "org.freedesktop.login1.Session", kSessionVtable, &script_}},
                 [this](sd_bus* bus) {
                   if (script_.announce.exchange(false))
                     (void)sd_bus_emit_properties_changed(bus, kSessionPath, "org.freedesktop.login1.Session",
                                                          "Active", "LockedHint", nullptr);
                   if (const int going = script_.sleep_signal.exchange(-1); going >= 0)
                     (void)sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                              "PrepareForSleep", "b", going);
                 }) {}
  [[nodiscard]] bool ready() const { return service_.ready(); }
  void set(bool active, bool locked) {
    script_.active = active;
    script_.locked = locked;
    script_.announce = true;
  }
  // Announces PrepareForSleep(going): the machine suspends, or woke up.
  void prepare_for_sleep(bool going) { script_.sleep_signal = going ? 1 : 0; }
  // Declared before the service, which serves it from its thread.
  LogindScript script_;

 private:
  BusService service_;
};

}  // namespace kv::test
