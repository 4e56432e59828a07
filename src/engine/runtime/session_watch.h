#pragma once

// Follows the state of the desktop session this program runs in, through
// logind (org.freedesktop.login1 on the system bus): whether it is the
// session in front (Active) and whether its screen is locked (LockedHint).
// Keys must reach only the player's own, unlocked session: not another
// user's session after a user switch, and not a lock screen's password field.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace kv::engine {

struct SessionState {
  bool active = true;
  bool locked = false;
  bool sleeping = false;  // logind announced a suspend (PrepareForSleep) and no wake-up since
  bool known = true;      // false once logind stopped answering, until it answers again
  bool operator==(const SessionState&) const = default;
};

// Whether keys may be pressed in this state.
[[nodiscard]] inline bool session_allows_keys(const SessionState& s) noexcept {
  return s.known && !s.sleeping && s.active && !s.locked;
}

// The engine log's line for a change to `s`, e.g. "[safety] Paused: the
// screen is locked; no keys are pressed until it is unlocked.".
[[nodiscard]] std::string session_log_line(const SessionState& s);

// The short reason shown as the engine's status while paused; empty when
// keys may be pressed.
[[nodiscard]] std::string session_pause_text(const SessionState& s);

struct SessionWatchOptions {
  std::string bus_address;                   // empty: the system bus
  pid_t pid = 0;                             // whose session; 0: this process
  std::string session_id;                    // tried when the pid has no session ($XDG_SESSION_ID)
  std::uint64_t reconnect_ns = 500'000'000;  // how often a lost logind is tried again
  // Whether to hold logind's delay lock on sleeping ("sleep" inhibitor,
  // released once the callback for PrepareForSleep returned): for a
  // follower that must let keys go before the machine sleeps.
  bool delay_sleep = false;
  // For a follower that outlives sessions (the keeper, which may start at
  // boot before any log-in and runs on after a log-out): the user's
  // graphical session (logind's Display) is looked for first and a closing
  // session never followed; a session that closes or ends is reported
  // unknown and the next one looked for; and while logind answers but knows
  // no session yet, the watch starts anyway, reporting unknown until one
  // comes.
  bool follow_next_session = false;
};

// When the session began: logind's Timestamp of the session (µs of the
// realtime clock), found as the watch finds it; or why it cannot be read.
[[nodiscard]] std::expected<std::uint64_t, std::string> read_session_start_us(const SessionWatchOptions& options = {});

// The thread's name, as the system shows it.
inline constexpr const char* kSessionWatchThreadName = "kv-logind-watch";

// A thread that reports the session's state: once at start, then on every
// change logind announces (PropertiesChanged on the session object, the
// manager's PrepareForSleep). When logind leaves the bus, or the bus goes
// away, after it answered, the state is reported unknown and the watch keeps
// trying to reach logind again.
class SessionWatch {
 public:
  using Callback = std::function<void(const SessionState&)>;

  // Finds the session and reads its state, or says why it cannot ("logind
  // not reachable: ..."). The callback runs on the watch's thread.
  [[nodiscard]] static std::expected<SessionWatch, std::string> start(Callback callback,
                                                                      const SessionWatchOptions& options = {});
  SessionWatch(SessionWatch&&) noexcept;
  SessionWatch& operator=(SessionWatch&&) noexcept;
  ~SessionWatch();

  void stop() noexcept;

  struct Inner;

 private:
  explicit SessionWatch(std::unique_ptr<Inner> inner) noexcept;
  std::unique_ptr<Inner> inner_;
};

}  // namespace kv::engine
