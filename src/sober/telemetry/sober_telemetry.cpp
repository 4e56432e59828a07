#include "sober/telemetry/sober_telemetry.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "platform/process.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "sober/launcher/sober_process.h"

namespace kv::sober {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kRecentLines = 64;
constexpr std::size_t kPingSamples = 12;
// Counted from the file's modification time. It has to span the gap between two stops, or the rate
// would drop out from one file to the next.
constexpr auto kMangohudFresh = std::chrono::seconds(7);
constexpr auto kTcpTimeout = std::chrono::milliseconds(450);
// A stop's file that is there without an answer is read after this long.
constexpr auto kUnansweredStop = std::chrono::milliseconds(300);

bool all_digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char ch) { return ch >= '0' && ch <= '9'; });
}

// The same rule as the kill: a process that only mentions the app id (an
// editor on Sober's files) is not Sober running.
bool is_sober_process(const fs::path& dir) { return is_sober_instance(read_process_facts(dir)); }

bool readable(int fd) {
  if (fd < 0) return false;
  pollfd pfd{fd, POLLIN, 0};
  return ::poll(&pfd, 1, 0) == 1;
}

std::optional<double> tcp_connect_ms(const std::string& ip, std::uint16_t port, int stop_fd) {
  const auto start = std::chrono::steady_clock::now();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) return std::nullopt;
  platform::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock) return std::nullopt;
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return std::nullopt;
    const auto deadline = start + kTcpTimeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd pfd[2] = {{sock.get(), POLLOUT, 0}, {stop_fd, POLLIN, 0}};
      const int rc = ::poll(pfd, stop_fd >= 0 ? 2 : 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0 || pfd[1].revents != 0) return std::nullopt;
      break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return std::nullopt;
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::optional<double> measure_ping_ms(const std::string& server_ip, std::uint16_t tcp_port, int stop_fd) {
  platform::RunOptions run;
  run.capture_stdout = true;
  // ping bounds itself with -W 1; the runner's limit only guards a wedged one.
  run.timeout = std::chrono::seconds(3);
  run.cancel_fd = stop_fd;
  if (auto result = platform::run_process({"ping", "-c", "1", "-W", "1", "-n", server_ip}, run);
      result && result->status.success()) {
    if (auto ms = parse_ping_time(result->out)) return ms;
  }
  if (readable(stop_fd)) return std::nullopt;
  return tcp_connect_ms(server_ip, tcp_port, stop_fd);
}

TelemetryOptions telemetry_options(const SoberPaths& paths) {
  TelemetryOptions o;
  o.sober_root = paths.root;
  // The log is opened relative to the root, so the root's part comes off: /a and /a/b/c.log give
  // b/c.log.
  o.latest_log = paths.latest_log.lexically_relative(paths.root);
  o.mangohud_logs = paths.mangohud_logs;
  o.launcher_log = paths.launcher_log;
  return o;
}

TelemetryWatcher::TelemetryWatcher(TelemetryOptions options, int stop_fd)
    : options_(std::move(options)),
      stop_fd_(stop_fd),
      log_(options_.sober_root, options_.latest_log),
      control_(MangohudControl::Options{
          .proc_root = options_.proc_root, .prefix = options_.mangohud_control, .cycle = options_.mangohud_cycle}) {
  log_.start();
}

void TelemetryWatcher::find_process(Clock::time_point now, std::optional<std::uint32_t>& pid_out) {
  if (pid_) {
    std::error_code ec;
    if (fs::exists(options_.proc_root / std::to_string(*pid_), ec)) {
      pid_out = pid_;
      return;
    }
    pid_.reset();
  }
  if (last_search_ && now - *last_search_ < options_.process_search_interval) return;
  last_search_ = now;
  std::error_code ec;
  fs::directory_iterator it(options_.proc_root, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!all_digits(name)) continue;
    if (!is_sober_process(it->path())) continue;
    const auto pid = platform::parse_integer<std::uint32_t>(name);
    if (!pid) continue;
    pid_ = *pid;
    break;
  }
  pid_out = pid_;
}

// Launcher lines go in first. pass() keeps the last match, so Sober's own log wins when both name
// a place, server or region in the same pass.
void TelemetryWatcher::collect_lines(std::vector<std::string>& out) {
  if (options_.launcher_log) {
    for (auto& line : options_.launcher_log->take_new(launcher_cursor_)) out.push_back(std::move(line));
  }
  log_.read(out);
}

std::optional<platform::ContainedDir> TelemetryWatcher::open_frame_logs() const {
  auto folder = platform::ContainedDir::open(options_.mangohud_logs);
  if (!folder) return std::nullopt;
  return std::move(*folder);
}

void TelemetryWatcher::read_frame_rate(const platform::ContainedDir* folder,
                                       const std::optional<FrameLogEntry>& newest) {
  if (!newest) return;  // a consumed file's sample stays until it goes stale
  if (newest->name == frame_file_ && newest->time == frame_file_time_ && newest->size == frame_file_size_) return;
  // An older leftover that shows up once the file read last was consumed.
  if (newest->name != frame_file_ && frame_ && newest->time < frame_file_time_) return;
  // Remembered before parsing, so a file that gives no sample is not read again until it changes.
  // frame_ is cleared too: from here on it speaks for this file alone, which drive_mangohud()
  // relies on for had_frames.
  frame_file_ = newest->name;
  frame_file_time_ = newest->time;
  frame_file_size_ = newest->size;
  frame_.reset();
  if (fs::file_time_type::clock::now() - newest->time >= kMangohudFresh) return;
  // `newest` comes from an opened folder, so the pointer is not null here.
  if (auto text = read_frame_log(*folder, newest->name)) frame_ = parse_mangohud_csv(*text);
  // Steady time, because it is compared with the moment of the launch notice; the file's own time
  // is on another clock.
  if (frame_) frame_parsed_at_ = Clock::now();
}

bool TelemetryWatcher::frame_fresh() const {
  return frame_ && fs::file_time_type::clock::now() - frame_file_time_ < kMangohudFresh;
}

// For a stop asked for at 10.0 s, a file stamped 8.0 s still counts and one stamped 7.9 s does
// not.
bool TelemetryWatcher::is_stop_file(const std::optional<FrameLogEntry>& newest) const {
  // The stop's file is the newest frame log, written after the stop was
  // asked for (file times are coarse: allow some slack). The files of
  // earlier stops are gone by then.
  return newest && newest->time >= control_.stop_requested_at() - std::chrono::seconds(2);
}

bool TelemetryWatcher::remove_stop_file(const platform::ContainedDir* folder,
                                        const std::optional<FrameLogEntry>& newest) {
  // Removing the stop's file and its summary once read keeps the folder small.
  if (!is_stop_file(newest)) return false;
  // Failures (the summary was never written, say) change nothing.
  (void)folder->remove_file(newest->name);
  (void)folder->remove_file(frame_log_summary(newest->name));
  // True says that the file was the stop's, not that it is gone: a failed removal must not hold
  // back resume().
  return true;
}

// Must run after read_frame_rate() in the same pass, as it deletes the file read there. With
// neither a stop file nor an overdue wait it does nothing, and the next pass looks again.
void TelemetryWatcher::drive_mangohud(Clock::time_point now, const platform::ContainedDir* folder,
                                      const std::optional<FrameLogEntry>& newest) {
  if (control_.stopping_for(now, kUnansweredStop) && is_stop_file(newest)) control_.file_written(now);
  if (!control_.collecting()) return;
  // The stop's file has been read above: frame_ is what it gave.
  if (remove_stop_file(folder, newest)) {
    control_.resume(now, frame_.has_value());
  } else if (control_.collect_overdue(now)) {
    control_.resume(now, /*had_frames=*/false);
  }
}

// Each launch notice starts the timer afresh. It is settled once, either by a frame log parsed
// since then or by one message: with the default 15 s, a notice at 100 s brings the message in the
// first pass from 115 s on.
void TelemetryWatcher::watch_mangohud_silence(Clock::time_point now, const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    if (line.starts_with(kMangohudLaunchNotice)) {
      silence_since_ = now;
      control_seen_ = false;
    }
  }
  if (!silence_since_) return;
  // Kept once set, because the connection may be gone again when the message is chosen.
  if (control_.connected()) control_seen_ = true;
  // The notice carries the time the pass began, so a sample parsed later in that same pass counts
  // as well.
  if (frame_parsed_at_ && *frame_parsed_at_ >= *silence_since_) {
    silence_since_.reset();
    return;
  }
  if (now - *silence_since_ < options_.mangohud_silence) return;
  silence_since_.reset();
  if (!options_.launcher_log) return;
  const double seconds = std::chrono::duration<double>(options_.mangohud_silence).count();
  options_.launcher_log->push(control_seen_ ? fmt::format(fmt::runtime(kMangohudNoFrameLog), seconds,
                                                          options_.mangohud_logs.string())
                                            : fmt::format(fmt::runtime(kMangohudNotStarted), seconds));
}

void TelemetryWatcher::pass(std::mutex& mutex, TelemetrySnapshot& shared) {
  const auto now = Clock::now();
  std::optional<std::uint32_t> pid;
  find_process(now, pid);
  const bool running = pid.has_value();

  std::vector<std::string> lines;
  collect_lines(lines);
  std::optional<std::string> place;
  std::optional<ServerAddress> server;
  std::optional<std::string> region;
  std::vector<std::string> lines_seen;
  for (auto& line : lines) {
    if (line.starts_with(kMangohudLaunchNotice)) lines_seen.push_back(line);
    if (auto p = parse_place_id(line)) place = std::move(p);
    if (auto s = parse_server_address(line)) server = std::move(s);
    if (auto r = parse_region(line)) region = std::move(r);
    if (ring_.size() >= kRecentLines) ring_.pop_front();
    ring_.push_back(std::move(line));
  }

  control_.step(now);
  const auto folder = open_frame_logs();
  const auto newest = folder ? newest_frame_log(*folder) : std::nullopt;
  const platform::ContainedDir* frame_logs = folder ? &*folder : nullptr;
  read_frame_rate(frame_logs, newest);
  drive_mangohud(now, frame_logs, newest);
  watch_mangohud_silence(now, lines_seen);
  const bool fresh = frame_fresh();
  const FrameSample frame = fresh ? *frame_ : FrameSample{};

  std::optional<std::string> server_ip;
  {
    const std::lock_guard lock(mutex);
    shared.running = running;
    shared.pid = pid;
    if (place) shared.place_id = std::move(place);
    if (server) {
      if (shared.server_ip != server->ip) ping_samples_.clear();
      shared.server_ip = server->ip;
      if (server->port) shared.server_port = server->port;
    }
    if (region) {
      shared.region_label = std::move(*region);
    } else if (!running && !shared.server_ip) {
      shared.region_label = "Standby";
    }
    if (fresh) {
      shared.fps = frame.fps;
      shared.frame_time_ms = frame.frame_time_ms;
      shared.fps_source = "MangoHud";
    } else if (!running) {
      shared.fps = 0.0;
      shared.frame_time_ms = 0.0;
      shared.fps_source = "Target";
    }
    shared.recent_lines.assign(ring_.begin(), ring_.end());
    server_ip = shared.server_ip;
  }

  if (!server_ip || !options_.ping || (last_ping_ && now - *last_ping_ < options_.ping_interval)) return;
  last_ping_ = now;
  const auto sample = options_.ping(*server_ip, stop_fd_);
  if (!sample) return;
  if (ping_samples_.size() >= kPingSamples) ping_samples_.pop_front();
  ping_samples_.push_back(*sample);
  const std::vector<double> samples(ping_samples_.begin(), ping_samples_.end());
  const PingStats stats = ping_stats(samples);
  const std::lock_guard lock(mutex);
  shared.ping_ms = stats.mean_ms;
  shared.jitter_p95_ms = stats.jitter_p95_ms;
  shared.high_latency = stats.high_latency;
}

// No pass follows to collect the last file, so it is removed here. Without a connection the folder
// is left as it is.
void TelemetryWatcher::leave(std::chrono::milliseconds limit) {
  if (!control_.connected()) return;
  (void)control_.stop_logging(limit);
  // Answered or not, a file that is already there is removed.
  if (const auto folder = open_frame_logs()) (void)remove_stop_file(&*folder, newest_frame_log(*folder));
}

SoberTelemetry::SoberTelemetry(TelemetryOptions options) : options_(std::move(options)) {}

// Destroying a std::thread that is still joinable would terminate the program.
SoberTelemetry::~SoberTelemetry() { stop(); }

bool SoberTelemetry::start() {
  if (thread_.running()) return true;
  auto thread = platform::OwnedThread::start(kTelemetryThreadName, [this](const platform::ThreadStop& stop) { run(stop); });
  if (!thread) return false;
  thread_ = std::move(*thread);
  return true;
}

void SoberTelemetry::stop() { thread_.stop(); }

TelemetrySnapshot SoberTelemetry::snapshot() const {
  const std::lock_guard lock(snapshot_mutex_);
  return snapshot_;
}

void SoberTelemetry::run(const platform::ThreadStop& stop) {
  TelemetryWatcher watcher(options_, stop.fd());
  while (!stop.requested()) {
    watcher.pass(snapshot_mutex_, snapshot_);
    if (stop.wait_for(options_.pass_sleep)) break;
  }
  watcher.leave(std::chrono::milliseconds(300));
}

}  // namespace kv::sober
