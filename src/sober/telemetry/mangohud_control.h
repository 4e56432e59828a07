#pragma once

// MangoHud keeps its frame log in memory and writes the CSV only when logging
// stops. To get a live frame rate the telemetry thread talks to the control
// socket that `control=<name>` opens (an abstract Unix socket): it stops
// logging about once a second (":logging=0;", answered with
// "LoggingFinished" once the file is written), lets the caller read that
// file, and starts logging again (":logging=1;").

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace kv::sober {

struct UnixSocketEntry {
  std::string name;  // abstract name without the leading '@'
  std::uint64_t inode = 0;
  bool operator==(const UnixSocketEntry&) const = default;
};

// Listening abstract sockets in the text of /proc/net/unix whose names start
// with `prefix`, in file order.
[[nodiscard]] std::vector<UnixSocketEntry> parse_listening_sockets(std::string_view proc_net_unix,
                                                                   std::string_view prefix);

class MangohudControl {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::filesystem::path proc_root = "/proc";
    std::string prefix;                              // socket names to look for
    std::chrono::milliseconds cycle{1000};           // logging time between two stops
    std::chrono::milliseconds search_interval{500};  // between looks at /proc/net/unix
    std::chrono::milliseconds stop_timeout{3000};    // no "LoggingFinished" by then: start over
    std::chrono::milliseconds collect_timeout{1500}; // no file by then: log on anyway
  };

  explicit MangohudControl(Options options);

  // Finds and connects to a socket, sends the commands that are due and
  // reads the answers. Never blocks.
  void step(Clock::time_point now);

  // A stop has finished: its file should now be in the output folder. The
  // caller reads it and then calls resume().
  [[nodiscard]] bool collecting() const noexcept { return fd_ && phase_ == Phase::collecting; }
  // Wall-clock time at which the finished stop was asked for.
  [[nodiscard]] std::filesystem::file_time_type stop_requested_at() const noexcept { return stop_wall_; }
  // A stop whose file is there although no "LoggingFinished" came (0.6.8
  // does not always answer, for one when the log has no rows): after a
  // moment for the writing to end, it counts as finished.
  [[nodiscard]] bool stopping_for(Clock::time_point now, std::chrono::milliseconds at_least) const noexcept {
    return fd_ && phase_ == Phase::stopping && now - since_ >= at_least;
  }
  void file_written(Clock::time_point now);
  // True once the collecting phase has lasted collect_timeout.
  [[nodiscard]] bool collect_overdue(Clock::time_point now) const noexcept;
  // Starts logging again, for a cycle; for half of one when the last stop
  // gave no frames yet (the program had only just started, say), so that the
  // first rate comes sooner.
  void resume(Clock::time_point now, bool had_frames = true);

  // Leaving: stops logging so that MangoHud does not keep collecting rows
  // with nobody to read them, and waits up to `limit` for the file to be
  // written. True when it was.
  [[nodiscard]] bool stop_logging(std::chrono::milliseconds limit);

  [[nodiscard]] bool connected() const noexcept { return static_cast<bool>(fd_); }
  [[nodiscard]] const std::string& socket_name() const noexcept { return name_; }

 private:
  enum class Phase { logging, stopping, collecting };

  void try_connect(Clock::time_point now);
  // Reads what the peer sent, at most a bounded amount per call.
  void drain();
  void take_answers();
  void send(std::string_view command);
  void disconnect();

  Options options_;
  platform::UniqueFd fd_;
  std::string name_;
  std::string inbox_;
  bool finished_ = false;
  Phase phase_ = Phase::logging;
  Clock::time_point since_{};
  std::chrono::milliseconds current_cycle_{};
  std::optional<Clock::time_point> last_search_;
  std::filesystem::file_time_type stop_wall_{};
};

}  // namespace kv::sober
