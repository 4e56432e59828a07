#include "engine/runtime/session_watch.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/bus.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/owned_thread.h"
#include "platform/unique_fd.h"

namespace kv::engine {

using platform::now_ns;

namespace {

constexpr const char* kLogin1 = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr const char* kUser = "org.freedesktop.login1.User";
constexpr std::uint64_t kCallTimeoutUs = 2'000'000;

std::expected<sd_bus*, std::string> open_bus(const std::string& address) {
  sd_bus* bus = nullptr;
  if (const int r = platform::open_bus(address, &bus); r < 0) {
    return std::unexpected(fmt::format("logind not reachable: {}", platform::error_text(-r)));
  }
  (void)sd_bus_set_method_call_timeout(bus, kCallTimeoutUs);
  return bus;
}

// Whether logind says the session at `path` is closing (logged out, its
// processes outliving it). A session that does not say is not.
bool session_closing(sd_bus* bus, const std::string& path) {
  platform::BusError e;
  char* state = nullptr;
  const int r = sd_bus_get_property_string(bus, kLogin1, path.c_str(), kSession, "State", &e.error, &state);
  const bool closing = r >= 0 && state != nullptr && std::strcmp(state, "closing") == 0;
  std::free(state);
  return closing;
}

// An error that came from logind itself (it answered: it knows no such
// session) rather than from the bus (no logind there at all).
bool from_logind(const sd_bus_error& e) {
  return e.name != nullptr && std::strncmp(e.name, "org.freedesktop.login1.", 23) == 0;
}

// The user's graphical session (logind's Display), when it has one.
std::optional<std::string> display_session(sd_bus* bus, bool& answered) {
  platform::BusError e;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, kLogin1, kManagerPath, kManager, "GetUser", &e.error, &reply, "u",
                             static_cast<std::uint32_t>(::getuid()));
  const char* user = nullptr;
  std::string user_path;
  if (r >= 0 && sd_bus_message_read(reply, "o", &user) >= 0 && user != nullptr) user_path = user;
  if (reply != nullptr) sd_bus_message_unref(reply);
  if (from_logind(e.error)) answered = true;
  if (user_path.empty()) return std::nullopt;
  answered = true;
  platform::BusError e2;
  reply = nullptr;
  r = sd_bus_get_property(bus, kLogin1, user_path.c_str(), kUser, "Display", &e2.error, &reply, "(so)");
  const char* id = nullptr;
  const char* path = nullptr;
  std::optional<std::string> out;
  if (r >= 0 && sd_bus_message_read(reply, "(so)", &id, &path) >= 0 && path != nullptr &&
      std::strcmp(path, "/") != 0 && *path != '\0')
    out = path;
  if (reply != nullptr) sd_bus_message_unref(reply);
  return out;
}

// The session object a logind lookup (call result `r`, its `reply`, which
// this drops) named, else why not. `answered` turns true when logind itself
// answered: with a path, or with an error of its own.
std::expected<std::string, std::string> session_path_of(int r, sd_bus_message* reply, const sd_bus_error& error,
                                                        bool& answered) {
  const char* path = nullptr;
  std::expected<std::string, std::string> out = std::unexpected(std::string("unreadable reply"));
  if (r >= 0 && sd_bus_message_read(reply, "o", &path) >= 0 && path != nullptr) {
    out = std::string(path);
    answered = true;
  } else {
    if (r < 0) out = std::unexpected(platform::bus_error_text(error, r));
    if (from_logind(error)) answered = true;
  }
  if (reply != nullptr) sd_bus_message_unref(reply);
  return out;
}

// The session object of `pid` (ours when 0), else that of `session_id`, else
// logind's "auto" session; following the next session, the user's
// graphical one first, and never one that is closing. `answered`: logind
// itself answered at least one of the lookups.
std::expected<std::string, std::string> find_session(sd_bus* bus, pid_t pid, const std::string& session_id,
                                                     bool follow_next, bool& answered) {
  answered = false;
  auto usable = [&](const std::string& path) { return !follow_next || !session_closing(bus, path); };
  if (follow_next) {
    if (auto display = display_session(bus, answered); display && usable(*display)) return *display;
  }
  std::string why;
  {
    platform::BusError e;
    sd_bus_message* reply = nullptr;
    const auto who = static_cast<std::uint32_t>(pid != 0 ? pid : ::getpid());
    const int r =
        sd_bus_call_method(bus, kLogin1, kManagerPath, kManager, "GetSessionByPID", &e.error, &reply, "u", who);
    if (auto path = session_path_of(r, reply, e.error, answered); !path) {
      why = path.error();
    } else if (usable(*path)) {
      return *path;
    } else {
      why = "its session is closing";
    }
  }
  // A program started from the desktop often runs in an app scope of the
  // user's service manager rather than in the session itself: then the
  // session named by $XDG_SESSION_ID, else logind's "auto" (the caller's
  // session or its user's graphical one).
  for (const std::string& id : {session_id, std::string("auto")}) {
    if (id.empty()) continue;
    platform::BusError e;
    sd_bus_message* reply = nullptr;
    const int r =
        sd_bus_call_method(bus, kLogin1, kManagerPath, kManager, "GetSession", &e.error, &reply, "s", id.c_str());
    if (auto path = session_path_of(r, reply, e.error, answered); !path) {
      why += fmt::format("; session {}: {}", id, path.error());
    } else if (usable(*path)) {
      return *path;
    } else {
      why += fmt::format("; session {}: closing", id);
    }
  }
  return std::unexpected(fmt::format("logind knows no session of this program ({})", why));
}

std::expected<bool, std::string> read_bool(sd_bus* bus, const std::string& path, const char* name) {
  platform::BusError e;
  int value = 0;
  const int r = sd_bus_get_property_trivial(bus, kLogin1, path.c_str(), kSession, name, &e.error, 'b', &value);
  if (r < 0) return std::unexpected(fmt::format("session property {}: {}", name, platform::bus_error_text(e.error, r)));
  return value != 0;
}

std::expected<SessionState, std::string> read_state(sd_bus* bus, const std::string& path) {
  auto active = read_bool(bus, path, "Active");
  if (!active) return std::unexpected(active.error());
  auto locked = read_bool(bus, path, "LockedHint");
  if (!locked) return std::unexpected(locked.error());
  return SessionState{*active, *locked};
}

// $XDG_SESSION_ID unless the options name a session.
std::string session_id_or_env(const SessionWatchOptions& options) {
  if (!options.session_id.empty()) return options.session_id;
  if (const char* id = std::getenv("XDG_SESSION_ID"); id != nullptr) return id;
  return {};
}

}  // namespace

std::expected<std::uint64_t, std::string> read_session_start_us(const SessionWatchOptions& options) {
  auto bus = open_bus(options.bus_address);
  if (!bus) return std::unexpected(bus.error());
  struct Closer {
    sd_bus* bus;
    ~Closer() { sd_bus_flush_close_unref(bus); }
  } closer{*bus};
  bool answered = false;
  auto path = find_session(*bus, options.pid, session_id_or_env(options), options.follow_next_session, answered);
  if (!path) return std::unexpected(path.error());
  platform::BusError e;
  std::uint64_t start = 0;
  const int r = sd_bus_get_property_trivial(*bus, kLogin1, path->c_str(), kSession, "Timestamp", &e.error, 't', &start);
  if (r < 0) return std::unexpected(fmt::format("session property Timestamp: {}", platform::bus_error_text(e.error, r)));
  if (start == 0) return std::unexpected(std::string("logind does not know when the session began"));
  return start;
}

std::string session_log_line(const SessionState& s) {
  if (!s.known)
    return "[safety] Paused: session state unknown (logind stopped answering); no keys are pressed and none are held "
           "until it answers again.";
  if (s.sleeping)
    return "[safety] Paused: the machine is going to sleep; no keys are pressed and none are held until it wakes.";
  if (!s.active)
    return "[safety] Paused: this desktop session is not the one in front (user switch or console); no keys are "
           "pressed and none are held until it is back.";
  if (s.locked)
    return "[safety] Paused: the screen is locked; no keys are pressed and none are held until it is unlocked.";
  return "[safety] Resumed: the session is in front and unlocked again.";
}

std::string session_pause_text(const SessionState& s) {
  if (!s.known) return "Paused (session state unknown)";
  if (s.sleeping) return "Paused (going to sleep)";
  if (!s.active) return "Paused (session switched away)";
  if (s.locked) return "Paused (screen locked)";
  return {};
}

struct SessionWatch::Inner {
  sd_bus* bus = nullptr;
  sd_bus_slot* slot = nullptr;        // the session's PropertiesChanged
  sd_bus_slot* sleep_slot = nullptr;  // the manager's PrepareForSleep
  sd_bus_slot* owner_slot = nullptr;  // logind's name changing hands
  sd_bus_slot* removed_slot = nullptr;  // the manager's SessionRemoved, following the next session
  bool logind_answered = false;  // in the last connect(), logind itself answered
  SessionWatchOptions options;
  std::string path;
  Callback callback;
  SessionState last;
  bool changed = false;
  bool lost = false;
  // logind's delay lock on sleeping: it waits for this descriptor to close,
  // which happens only once the pause for the suspend is made.
  platform::UniqueFd sleep_lock;
  bool lock_wanted = false;  // asked for once per connection and after each wake-up
  platform::OwnedThread thread;

  // The thread goes first: it uses the bus until it has seen the stop flag.
  ~Inner() {
    thread.stop();
    disconnect();
  }

  // Without the right to delay (or an older logind) the suspend is simply
  // not waited for; the pause still follows PrepareForSleep.
  void take_sleep_lock() {
    lock_wanted = false;
    if (sleep_lock || !options.delay_sleep) return;
    platform::BusError e;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(bus, kLogin1, kManagerPath, kManager, "Inhibit", &e.error, &reply, "ssss",
                                     "sleep", "Korvanteth", "Letting go of held keys before the machine sleeps",
                                     "delay");
    int fd = -1;
    if (r >= 0 && sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0)
      sleep_lock.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (reply != nullptr) sd_bus_message_unref(reply);
  }

  void disconnect() {
    sleep_lock.reset();
    for (sd_bus_slot** s : {&slot, &sleep_slot, &owner_slot, &removed_slot}) {
      if (*s != nullptr) sd_bus_slot_unref(*s);
      *s = nullptr;
    }
    if (bus != nullptr) sd_bus_flush_close_unref(bus);
    bus = nullptr;
  }

  void report(const SessionState& now) {
    if (now == last) return;
    last = now;
    callback(last);
  }

  static int on_properties_changed(sd_bus_message*, void* userdata, sd_bus_error*) {
    // Read again after the dispatch: what changed may be only invalidated.
    static_cast<Inner*>(userdata)->changed = true;
    return 0;
  }

  static int on_prepare_for_sleep(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Inner*>(userdata);
    int going = 0;
    if (sd_bus_message_read(m, "b", &going) < 0) return 0;
    SessionState now = self->last;
    now.sleeping = going != 0;
    self->report(now);
    // Paused: the machine may sleep now. The lock is taken again after the
    // wake-up, from the loop.
    if (now.sleeping) {
      self->sleep_lock.reset();
    } else {
      self->lock_wanted = true;
    }
    return 0;
  }

  static int on_owner_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    if (name != nullptr && std::strcmp(name, kLogin1) == 0 && (new_owner == nullptr || *new_owner == '\0'))
      static_cast<Inner*>(userdata)->lost = true;
    return 0;
  }

  static int on_session_removed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Inner*>(userdata);
    const char* id = nullptr;
    const char* path = nullptr;
    if (sd_bus_message_read(m, "so", &id, &path) < 0 || path == nullptr) return 0;
    if (self->path == path) self->lost = true;
    return 0;
  }

  // Reaches logind, finds the session, subscribes to its changes and reads
  // its state.
  std::expected<SessionState, std::string> connect() {
    disconnect();
    auto opened = open_bus(options.bus_address);
    if (!opened) return std::unexpected(opened.error());
    bus = *opened;
    // Subscribed before the lookups: logind leaving in between is seen.
    const std::string owner_match = platform::name_owner_changed_match(kLogin1);
    if (const int r = sd_bus_add_match(bus, &owner_slot, owner_match.c_str(), &Inner::on_owner_changed, this); r < 0)
      return std::unexpected(fmt::format("logind cannot be followed: {}", platform::error_text(-r)));
    if (options.follow_next_session) {
      // Before the lookup: a session that ends in between is seen.
      if (const int r = sd_bus_match_signal(bus, &removed_slot, kLogin1, kManagerPath, kManager, "SessionRemoved",
                                            &Inner::on_session_removed, this);
          r < 0)
        return std::unexpected(fmt::format("logind sessions cannot be followed: {}", platform::error_text(-r)));
    }
    auto found =
        find_session(bus, options.pid, options.session_id, options.follow_next_session, logind_answered);
    if (!found) return std::unexpected(found.error());
    path = *found;
    // Subscribed before the first read, so no change falls between the two.
    int r = sd_bus_match_signal(bus, &slot, kLogin1, path.c_str(), "org.freedesktop.DBus.Properties",
                                "PropertiesChanged", &Inner::on_properties_changed, this);
    if (r >= 0)
      r = sd_bus_match_signal(bus, &sleep_slot, kLogin1, kManagerPath, kManager, "PrepareForSleep",
                              &Inner::on_prepare_for_sleep, this);
    if (r < 0) return std::unexpected(fmt::format("logind session changes cannot be followed: {}", platform::error_text(-r)));
    lost = false;
    changed = false;
    auto state = read_state(bus, path);
    if (state) take_sleep_lock();
    return state;
  }

  // logind left, or the bus did: keys wait until it answers again, rather
  // than going on by a state nobody reports any more.
  void lose() {
    disconnect();
    SessionState unknown = last;
    unknown.known = false;
    unknown.sleeping = false;
    report(unknown);
  }

  void run(const platform::ThreadStop& stop) {
    std::uint64_t next_try = 0;
    while (!stop.requested()) {
      if (bus == nullptr) {
        const std::uint64_t now = now_ns();
        if (now >= next_try) {
          next_try = now + options.reconnect_ns;
          if (auto state = connect(); state) {
            report(*state);
            continue;
          }
          disconnect();
        }
        // Until the next try, looking in at least every 100 ms; stop wakes it.
        const std::uint64_t wait_ns = std::min<std::uint64_t>(next_try - std::min(next_try, now_ns()), 100'000'000);
        (void)stop.wait_for(std::chrono::nanoseconds(wait_ns));
        continue;
      }
      const int r = sd_bus_process(bus, nullptr);
      if (r < 0 || lost) {
        lose();
        next_try = now_ns() + options.reconnect_ns;
        continue;
      }
      if (r > 0) continue;
      if (lock_wanted && !last.sleeping) take_sleep_lock();
      if (changed) {
        changed = false;
        // Following the next session, one that closes or cannot be read any
        // more is over: the next one is looked for.
        if (options.follow_next_session && session_closing(bus, path)) {
          lost = true;
          continue;
        }
        auto now = read_state(bus, path);
        if (!now && options.follow_next_session) {
          lost = true;
          continue;
        }
        // A read that fails keeps the last known state; the next signal tries again.
        if (now) {
          SessionState next = *now;
          next.sleeping = last.sleeping;
          report(next);
        }
        continue;
      }
      (void)sd_bus_wait(bus, 50'000);
    }
  }
};

SessionWatch::SessionWatch(std::unique_ptr<Inner> inner) noexcept : inner_(std::move(inner)) {}
SessionWatch::SessionWatch(SessionWatch&&) noexcept = default;
SessionWatch& SessionWatch::operator=(SessionWatch&&) noexcept = default;
SessionWatch::~SessionWatch() = default;

void SessionWatch::stop() noexcept {
  inner_.reset();
}

std::expected<SessionWatch, std::string> SessionWatch::start(Callback callback, const SessionWatchOptions& options) {
  auto inner = std::make_unique<Inner>();
  inner->callback = std::move(callback);
  inner->options = options;
  inner->options.session_id = session_id_or_env(options);
  // Without an answer here there is no logind to follow at all; following
  // the next session, a logind that answers but knows none yet is followed
  // until it does.
  auto state = inner->connect();
  if (state) {
    inner->last = *state;
  } else if (options.follow_next_session && inner->logind_answered) {
    inner->disconnect();
    inner->last = SessionState{};
    inner->last.known = false;
  } else {
    return std::unexpected(state.error());
  }
  inner->callback(inner->last);
  Inner* raw = inner.get();
  auto thread = platform::OwnedThread::start(kSessionWatchThreadName,
                                             [raw](const platform::ThreadStop& stop) { raw->run(stop); });
  if (!thread) return std::unexpected(fmt::format("session watch thread: {}", thread.error()));
  inner->thread = std::move(*thread);
  return SessionWatch(std::move(inner));
}

}  // namespace kv::engine
