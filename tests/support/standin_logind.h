// A stand-in for logind (org.freedesktop.login1) on a private bus: the
// manager and one session whose Active and LockedHint the test sets, served
// and announced on the stand-in's own thread, and the manager's
// PrepareForSleep. The session can end and a second one begin, as across a
// log-out and a new log-in; the user object names the user's current
// graphical session (Display). For the session-following code.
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
inline constexpr const char* kSecondSessionPath = "/org/freedesktop/login1/session/_32";
inline constexpr const char* kUserPath = "/org/freedesktop/login1/user/self";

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
  // The user's session now: 1 (kSessionPath), 2 (kSecondSessionPath), 0 none
  // (before the first log-in, or after a log-out). Only that one answers.
  std::atomic<int> session{1};
  std::atomic<bool> closing{false};  // the current session's State is "closing"
  std::atomic<int> removed_signal{0};  // SessionRemoved of this session to announce; 0: none
  std::atomic<bool> has_user{true};  // false: as an older stand-in, without GetUser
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
  // Counted before the reply: the caller may look as soon as it has it.
  {
    std::lock_guard lock(script.lock_mutex);
    script.lock_ends.push_back(p[0]);
  }
  const int r = sd_bus_reply_method_return(m, "h", p[1]);
  ::close(p[1]);
  return r;
}

// The path of session `n` (1 or 2), nullptr for none.
inline const char* session_path(int n) {
  return n == 1 ? kSessionPath : n == 2 ? kSecondSessionPath : nullptr;
}

inline int get_session_by_pid(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto& script = *static_cast<LogindScript*>(userdata);
  std::uint32_t pid = 0;
  if (sd_bus_message_read(m, "u", &pid) < 0) return -EINVAL;
  ++script.lookups;
  const char* path = session_path(script.session.load());
  if (!script.pid_has_session || path == nullptr)
    return sd_bus_error_set(error, "org.freedesktop.login1.NoSessionForPID",
                            "PID does not belong to any known session");
  return sd_bus_reply_method_return(m, "o", path);
}
inline int get_user(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto& script = *static_cast<LogindScript*>(userdata);
  std::uint32_t uid = 0;
  if (sd_bus_message_read(m, "u", &uid) < 0) return -EINVAL;
  if (!script.has_user) return sd_bus_error_set(error, "org.freedesktop.DBus.Error.UnknownMethod", "No GetUser");
  return sd_bus_reply_method_return(m, "o", kUserPath);
}
// The user's Display: its graphical session, ("", "/") when it has none.
inline int get_display(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                       sd_bus_error*) {
  const int n = static_cast<LogindScript*>(userdata)->session.load();
  const char* path = session_path(n);
  return sd_bus_message_append(reply, "(so)", path ? (n == 1 ? "1" : "2") : "", path ? path : "/");
}
// A session object answers only while it is the current one.
inline int check_current(const char* path, const LogindScript& script, sd_bus_error* error) {
  const char* current = session_path(script.session.load());
  if (current == nullptr || std::string_view(path) != current)
    return sd_bus_error_set(error, "org.freedesktop.DBus.Error.UnknownObject", "No such session");
  return 0;
}
inline int get_session(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto& script = *static_cast<LogindScript*>(userdata);
  const char* name = nullptr;
  if (sd_bus_message_read(m, "s", &name) < 0) return -EINVAL;
  script.names.emplace_back(name);
  const char* path = session_path(script.session.load());
  if (std::string_view(name) != "auto" || path == nullptr)
    return sd_bus_error_set(error, "org.freedesktop.login1.NoSuchSession", "No such session");
  return sd_bus_reply_method_return(m, "o", path);
}
inline int get_active(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply, void* userdata,
                      sd_bus_error* error) {
  auto& script = *static_cast<LogindScript*>(userdata);
  if (const int r = check_current(path, script, error); r < 0) return r;
  return sd_bus_message_append(reply, "b", static_cast<int>(script.active.load()));
}
inline int get_locked(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply, void* userdata,
                      sd_bus_error* error) {
  auto& script = *static_cast<LogindScript*>(userdata);
  if (const int r = check_current(path, script, error); r < 0) return r;
  return sd_bus_message_append(reply, "b", static_cast<int>(script.locked.load()));
}
inline int get_state(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply, void* userdata,
                     sd_bus_error* error) {
  auto& script = *static_cast<LogindScript*>(userdata);
  if (const int r = check_current(path, script, error); r < 0) return r;
  return sd_bus_message_append(reply, "s", script.closing ? "closing" : (script.active ? "active" : "online"));
}
inline int get_timestamp(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                         sd_bus_error*) {
  return sd_bus_message_append(reply, "t", static_cast<LogindScript*>(userdata)->timestamp_us.load());
}

inline const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetSessionByPID", "u", "o", get_session_by_pid, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetSession", "s", "o", get_session, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetUser", "u", "o", get_user, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Inhibit", "ssss", "h", inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};
inline const sd_bus_vtable kSessionVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Active", "b", get_active, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("LockedHint", "b", get_locked, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Timestamp", "t", get_timestamp, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("State", "s", get_state, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END,
};
inline const sd_bus_vtable kUserVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Display", "(so)", get_display, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END,
};

// org.freedesktop.login1 on a private bus: the manager and one session,
// served (and its changes announced) on the stand-in's own thread.
class StandInLogind {
 public:
  explicit StandInLogind(const std::string& address)
      : service_(address, "org.freedesktop.login1",
                 {BusObject{"/org/freedesktop/login1", "org.freedesktop.login1.Manager", kManagerVtable, &script_},
                  BusObject{kSessionPath, "org.freedesktop.login1.Session", kSessionVtable, &script_},
                  BusObject{kSecondSessionPath, "org.freedesktop.login1.Session", kSessionVtable, &script_},
                  BusObject{kUserPath, "org.freedesktop.login1.User", kUserVtable, &script_}},
                 [this](sd_bus* bus) {
                   if (script_.announce.exchange(false)) {
                     if (const char* path = session_path(script_.session.load()))
                       (void)sd_bus_emit_properties_changed(bus, path, "org.freedesktop.login1.Session", "Active",
                                                            "LockedHint", "State", nullptr);
                   }
                   if (const int n = script_.removed_signal.exchange(0); n != 0)
                     (void)sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                              "SessionRemoved", "so", n == 1 ? "1" : "2", session_path(n));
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
  // The current session closes (its State turns "closing"; its processes
  // outlive it), and is announced so.
  void close_session() {
    script_.closing = true;
    script_.announce = true;
  }
  // The current session is removed (after a log-out), announced with
  // SessionRemoved; lookups find no session until begin_session.
  void end_session() {
    script_.closing = false;
    script_.removed_signal = script_.session.exchange(0);
  }
  // Session `n` (1 or 2) begins, with the given state, as at a log-in.
  void begin_session(int n, bool active, bool locked) {
    script_.active = active;
    script_.locked = locked;
    script_.closing = false;
    script_.session = n;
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
