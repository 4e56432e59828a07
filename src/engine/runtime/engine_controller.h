#pragma once

// The engine's owner object, held by the GUI thread or the --cli loop: starts
// and stops the engine, applies configuration and live telemetry, polls
// statistics, keeps the history graph and the status log, and performs the
// emergency stop. Used by one thread only.

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "engine/core/bindings.h"
#include "engine/core/engine_settings.h"
#include "engine/core/latency_summary.h"
#include "engine/core/live_change.h"
#include "engine/linux_input/keeper.h"
#include "engine/linux_input/output_backend.h"
#include "engine/runtime/benchmark.h"
#include "engine/runtime/focus_watch.h"
#include "engine/runtime/scheduling.h"
#include "engine/runtime/session_watch.h"

namespace kv::engine {

inline constexpr std::size_t kHistoryLength = 72;
inline constexpr std::size_t kLogLength = 80;

struct EngineStats {
  double edges_per_sec = 0.0;
  double primary_per_sec = 0.0;
  double secondary_per_sec = 0.0;
  LatencySummary latency;
  std::uint64_t missed = 0;
  std::uint64_t total_presses = 0;
  std::uint32_t rt_status = 0;
  bool running = false;
  bool firing = false;
  bool boost = false;
  // Why a running engine presses nothing now (the session is switched away
  // or locked, Sober does not have the focus); empty when it may press.
  std::string paused;
  // Who has the focus as the focus watch last said, and the line shown for
  // it (focus_status_text); empty while not running.
  FocusState focus;
  std::string focus_text;
  // Why the kernel module runs other settings than the configuration's (it
  // refused the latest change); empty when it runs them.
  std::string settings_refused;
};

struct EngineSnapshot {
  std::string backend_label;
  std::vector<float> history;  // oldest first, always kHistoryLength values
  engine::PrebindStatus prebind;
  std::vector<std::string> log;  // oldest first
  std::uint64_t log_total = 0;   // lines logged since the controller was made
  std::optional<std::string> last_error;
  EngineStats stats;
};

// The worker's settings from the configuration and its resolved bindings;
// the live values count only with auto_sober_sync on.
[[nodiscard]] EngineSettings engine_settings_from(const config::AppConfig& config, const Bindings& bindings,
                                                  double live_fps, double live_ping_ms);

class EngineController {
 public:
  // The stopped controller; logs the boot line and the first pre-bind status.
  // `focus` says how the focus watch of a run finds its source (the
  // session's environment and the program's sources by default).
  explicit EngineController(const config::AppConfig& config, engine::BackendPaths paths = {},
                            FocusWatchOptions focus = {});
  ~EngineController();
  EngineController(const EngineController&) = delete;
  EngineController& operator=(const EngineController&) = delete;

  // Stops a running engine first. On failure nothing stays started, the text
  // is kept as last_error and logged.
  [[nodiscard]] std::expected<void, std::string> start(const config::AppConfig& config);
  // Releases every key; does nothing when not running.
  void stop();
  // Normalises `config` in place, keeps a copy and updates a running engine.
  // Saving the configuration is its owner's business, not the engine's.
  void apply(config::AppConfig& config);
  void push_telemetry(double fps, double ping_ms);
  // Polls (at most every 80 ms) and copies the state out.
  [[nodiscard]] EngineSnapshot snapshot();
  void log_line(std::string line);
  // Takes a pre-bind status found elsewhere (the Pre-Bind button, a Sober
  // launch) as the current one, measured at `at_ns` on the monotonic clock;
  // the periodic re-read counts from then.
  void set_prebind(engine::PrebindStatus status, std::uint64_t at_ns);

  [[nodiscard]] bool running() const noexcept { return running_; }
  [[nodiscard]] const std::string& backend_label() const noexcept { return backend_label_; }
  [[nodiscard]] const config::AppConfig& config() const noexcept { return config_; }
  // The settings the user-space worker currently runs with; none without a
  // user-space run.
  [[nodiscard]] std::optional<EngineSettings> running_settings() const;
  // How the user-space worker got its priority, waiting up to `wait_ns` for
  // it to finish its set-up (asking RealtimeKit takes a bus round trip); none
  // without a user-space run.
  [[nodiscard]] std::optional<PriorityOutcome> worker_priority(std::uint64_t wait_ns = 0) const;

  // Whether Korvanteth's own window counts as a target of the keys (the
  // System page's delivery sandbox is armed): with it, its having the focus
  // lets keys out as Sober's does.
  void set_own_window_counts(bool counts);

  // Makes sure the keeper a native start would use holds devices (starts it
  // and waits up to 0.7 s when nothing is ready) and returns the pre-bind
  // status it ends with. Reads only the paths fixed at construction, so
  // another thread may call it while this one runs.
  [[nodiscard]] engine::PrebindStatus ensure_keeper() const;

  // The GUI's benchmark: run_benchmark with benchmark_settings(config).
  // Blocks for the run; touches no controller, so any thread may call it.
  [[nodiscard]] static std::expected<BenchResult, std::string> run_benchmark(double duration_s,
                                                                             const config::AppConfig& config);

 private:
  struct Native;
  struct Kernel;
  struct Session;
  struct Gate;
  void poll(std::uint64_t now);
  // Starts following the desktop session and the focus; `pause` runs on
  // either watch's thread (and once for each before this returns), one call
  // at a time, with whether keys may go out and the session's state, and may
  // say why it could not pause or resume.
  using PauseFn = std::function<std::expected<void, std::string>(bool allowed, const SessionState& session)>;
  void follow_session(PauseFn pause);
  void stop_following_session();
  void take_session_changes();
  void update_running(const config::AppConfig& config);
  void note_kernel_change(const std::expected<void, std::string>& outcome);

  engine::BackendPaths paths_;
  FocusWatchOptions focus_options_;
  bool own_window_counts_ = false;
  config::AppConfig config_;
  Bindings bindings_;  // resolve_bindings(config_) as of the last start or live change
  bool running_ = false;
  std::unique_ptr<Native> native_;
  std::shared_ptr<Kernel> kernel_;
  std::unique_ptr<Session> session_;
  std::string backend_label_;
  double live_fps_ = 0.0;
  double live_ping_ms_ = 0.0;
  EngineStats stats_;
  std::uint64_t total_presses_ = 0;
  std::deque<float> history_;
  std::deque<std::string> log_;
  std::uint64_t log_total_ = 0;
  std::optional<std::string> last_error_;
  engine::PrebindStatus prebind_;
  std::uint64_t last_poll_ = 0;
  std::uint64_t last_prebind_ = 0;
  bool write_failure_reported_ = false;
  bool priority_logged_ = false;
  bool session_unknown_logged_ = false;
  bool focus_unavailable_logged_ = false;
  LiveChangeRecord kernel_changes_;
};

}  // namespace kv::engine

namespace kv::engine {

// The --cli line printed every 500 ms.
[[nodiscard]] std::string format_telemetry_line(const EngineStats& stats);

// The --cli line printed beside the telemetry when the focus changed, e.g.
// "[focus] Sober has the focus · X11 (EWMH)".
[[nodiscard]] std::string format_focus_line(const EngineStats& stats);

// The log lines of `snap` logged after the first `seen` that a --cli user
// must read: why the engine paused or resumed (the session, the focus),
// warnings (a kernel module that refused a change, and that it took one
// again) and errors.
[[nodiscard]] std::vector<std::string> lines_for_cli(const EngineSnapshot& snap, std::uint64_t seen);

}  // namespace kv::engine
