#pragma once

// The "kv-sober-telemetry" thread: ten times a second it looks for Sober's
// process, reads new log lines, pings the server and reads MangoHud's frame
// rate, and publishes a TelemetrySnapshot. It only reads files, runs ping and
// opens short TCP connections.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/owned_thread.h"
#include "platform/unique_fd.h"
#include "sober/launcher/launcher_log.h"
#include "sober/launcher/sober_launcher.h"
#include "sober/launcher/sober_paths.h"
#include "sober/telemetry/mangohud_control.h"
#include "sober/telemetry/telemetry_files.h"
#include "sober/telemetry/telemetry_parsers.h"
#include "sober/telemetry/telemetry_snapshot.h"

namespace kv::sober {

// One round-trip sample to the server in milliseconds, or none. `stop_fd`
// becomes readable when the thread is told to stop (-1: never): a probe
// waiting on the network gives up then.
using PingProbe = std::function<std::optional<double>(const std::string& server_ip, int stop_fd)>;

// `ping -c 1 -W 1 -n <ip>`; when that gives no time, the time to establish a
// TCP connection to `tcp_port` (450 ms limit). Ends at once, with none, when
// `stop_fd` becomes readable.
[[nodiscard]] std::optional<double> measure_ping_ms(const std::string& server_ip, std::uint16_t tcp_port = 443,
                                                    int stop_fd = -1);

struct TelemetryOptions {
  // Sober's data folder and its log below it: the sandboxed client writes
  // everything there, so the log is read without following any link.
  std::filesystem::path sober_root;
  std::filesystem::path latest_log = "data/sober/sober_logs/latest.log";
  // Ours, but handed to the sandbox read-write: read the same way.
  std::filesystem::path mangohud_logs;
  // May be null. Read for new lines; written once per launch with MangoHud
  // on when no frame rate arrives (see mangohud_silence).
  std::shared_ptr<LauncherLog> launcher_log;
  std::filesystem::path proc_root = "/proc";
  // MangoHud control sockets whose names start with this are driven.
  std::string mangohud_control = mangohud_control_prefix();
  std::chrono::milliseconds mangohud_cycle{1000};
  // After the launcher's MangoHud notice, the time without a frame rate after
  // which the launcher log is told why once.
  std::chrono::milliseconds mangohud_silence{15000};
  PingProbe ping = [](const std::string& ip, int stop_fd) { return measure_ping_ms(ip, 443, stop_fd); };
  std::chrono::milliseconds pass_sleep{100};
  std::chrono::milliseconds process_search_interval{4000};
  std::chrono::milliseconds ping_interval{4000};
};

// Told once to the launcher log when a launch with MangoHud on brings no
// frame rate ({} = seconds, then the log folder).
inline constexpr std::string_view kMangohudNotStarted =
    "[telemetry] No MangoHud frame rate {:g} s after launch: MangoHud did not start inside Sober (its control "
    "socket never appeared). Auto Sync is using its target rate. Install MangoHud for Flatpak (flatpak install "
    "org.freedesktop.Platform.VulkanLayer.MangoHud) or turn MangoHud off.";
inline constexpr std::string_view kMangohudNoFrameLog =
    "[telemetry] No MangoHud frame rate {:g} s after launch: MangoHud runs but wrote no usable frame log to {}. "
    "Auto Sync is using its target rate. Check that the folder is writable and that Sober shows frames; "
    "MangoHud 0.6.8 is known to work.";

// The options the program runs with: Sober's log, our MangoHud folder and
// the shared launcher log of `paths`; the real /proc, ping and intervals.
[[nodiscard]] TelemetryOptions telemetry_options(const SoberPaths& paths);

// The thread-private state and one pass of the loop. The thread runs `pass`
// over and over; tests drive it directly.
class TelemetryWatcher {
 public:
  // Reads the size of latest.log now: only its last 32 KiB count as new.
  // `stop_fd` is handed to the ping probe (see PingProbe).
  explicit TelemetryWatcher(TelemetryOptions options, int stop_fd = -1);

  // One pass, publishing into `shared` under `mutex`.
  void pass(std::mutex& mutex, TelemetrySnapshot& shared);

  // The thread is ending: stops MangoHud's logging (waiting at most
  // `limit`) and removes the file that writes.
  void leave(std::chrono::milliseconds limit);

 private:
  using Clock = std::chrono::steady_clock;
  void find_process(Clock::time_point now, std::optional<std::uint32_t>& pid_out);
  void collect_lines(std::vector<std::string>& out);
  // The MangoHud folder, opened anew each pass; none when it is missing.
  [[nodiscard]] std::optional<platform::ContainedDir> open_frame_logs() const;
  void read_frame_rate(const platform::ContainedDir* folder, const std::optional<FrameLogEntry>& newest);
  [[nodiscard]] bool frame_fresh() const;
  [[nodiscard]] bool is_stop_file(const std::optional<FrameLogEntry>& newest) const;
  bool remove_stop_file(const platform::ContainedDir* folder, const std::optional<FrameLogEntry>& newest);
  void drive_mangohud(Clock::time_point now, const platform::ContainedDir* folder,
                      const std::optional<FrameLogEntry>& newest);
  void watch_mangohud_silence(Clock::time_point now, const std::vector<std::string>& notices);

  TelemetryOptions options_;
  int stop_fd_ = -1;
  std::optional<std::uint32_t> pid_;
  // None until the first attempt, so the first pass searches and pings.
  std::optional<Clock::time_point> last_search_;
  std::optional<Clock::time_point> last_ping_;
  LogFollower log_;
  std::uint64_t launcher_cursor_ = 0;
  std::deque<std::string> ring_;
  std::deque<double> ping_samples_;

  MangohudControl control_;
  // The MangoHud file read last, its sample and its modification time: a
  // sample stays fresh for 7 s after that, also once the file is consumed.
  std::filesystem::path frame_file_;
  std::filesystem::file_time_type frame_file_time_{};
  std::uintmax_t frame_file_size_ = 0;
  std::optional<FrameSample> frame_;
  std::optional<Clock::time_point> frame_parsed_at_;
  // Armed by the launcher's MangoHud notice until a frame rate arrives.
  std::optional<Clock::time_point> silence_since_;
  bool control_seen_ = false;
};

// Owns the thread and the shared snapshot. Dropping it stops and joins the
// thread: every wait of a pass (the pause, ping, the TCP probe) ends on the
// stop, and the rest of a pass is bounded reading and parsing, so the join
// takes a moment, not a pass (plus at most 300 ms for MangoHud's logging to
// stop when it was connected).
class SoberTelemetry {
 public:
  explicit SoberTelemetry(TelemetryOptions options);
  ~SoberTelemetry();
  SoberTelemetry(const SoberTelemetry&) = delete;
  SoberTelemetry& operator=(const SoberTelemetry&) = delete;

  // Starts the thread; false when it could not be created (the snapshot then
  // keeps its initial values).
  bool start();
  // Sets the stop flag, wakes the thread (also out of a ping) and joins it.
  void stop();

  [[nodiscard]] TelemetrySnapshot snapshot() const;
  [[nodiscard]] bool started() const noexcept { return thread_.running(); }

 private:
  void run(const platform::ThreadStop& stop);

  TelemetryOptions options_;
  mutable std::mutex snapshot_mutex_;
  TelemetrySnapshot snapshot_;
  // Its stop descriptor ends the waits of a pass (a ping, a MangoHud answer).
  platform::OwnedThread thread_;
};

// The name the kernel shows for the thread (at most 15 bytes).
inline constexpr const char* kTelemetryThreadName = "kv-sober-teleme";

}  // namespace kv::sober
