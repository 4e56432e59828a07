#pragma once

// Builds and loads (or unloads) the kernel module on a background thread,
// through the desktop's authorisation prompt. The privileged work is the
// install script's; this only starts it, streams its output into a short log
// and records whether it succeeded.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/kmod_status.h"
#include "platform/unique_fd.h"

namespace kv::diag {

// Held by the GUI (through std::shared_ptr); the job thread only borrows it.
// The job owns its thread: dropping the job stops a running job (its child
// is terminated where this user may signal it) and joins the thread, so no
// job outlives the program's exit.
class KmodJob {
 public:
  KmodJob();
  ~KmodJob();
  KmodJob(const KmodJob&) = delete;
  KmodJob& operator=(const KmodJob&) = delete;

  static constexpr std::uint8_t kFailed = 0;
  static constexpr std::uint8_t kSucceeded = 1;
  static constexpr std::uint8_t kNoResult = 2;
  static constexpr std::size_t kLogCapacity = 120;

  // Set with an exchange while a job exists, so two clicks start one job.
  std::atomic<bool> running{false};

  [[nodiscard]] std::uint8_t result() const;
  void set_result(std::uint8_t result);

  // Oldest line first; a copy taken under the lock.
  [[nodiscard]] std::vector<std::string> log_lines() const;
  [[nodiscard]] bool log_empty() const;
  // Drops the oldest line when the log is full.
  void append_log(std::string line);
  void clear_log();

  // Asks a running job to end and waits for its thread. A child that cannot
  // be ended (pkexec runs as root once authorised) is left to finish on its
  // own and reaped in the background; the wait is bounded either way.
  void stop();

 private:
  friend void start_build_job(const std::shared_ptr<KmodJob>& job, const KmodStatus& status);
  friend void start_unload_job(const std::shared_ptr<KmodJob>& job);
  friend class JobRunner;

  // Starts `body` on the job thread; `running` is already set.
  void launch(std::function<void(KmodJob&)> body);

  std::thread thread_;
  std::atomic<bool> stop_requested_{false};
  platform::UniqueFd wake_;  // eventfd that wakes the job thread for a stop

  mutable std::mutex result_mutex_;
  std::uint8_t result_ = kNoResult;
  mutable std::mutex log_mutex_;
  std::deque<std::string> log_;
};

// Runs the install script as root with the user's name: pkexec when it is on
// PATH, else `sudo -n`. Does nothing while a job runs.
void start_build_job(const std::shared_ptr<KmodJob>& job, const KmodStatus& status);

// Runs `pkexec rmmod korvanteth`. Does nothing while a job runs.
void start_unload_job(const std::shared_ptr<KmodJob>& job);

// The one line a user can paste into a terminal instead of the button.
[[nodiscard]] std::string install_command(const KmodStatus& status);

// `text` as one word for a POSIX shell: in single quotes, each ' as '\''.
[[nodiscard]] std::string shell_single_quote(std::string_view text);

}  // namespace kv::diag
