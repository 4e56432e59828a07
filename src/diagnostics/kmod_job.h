#pragma once

// Builds and loads (or unloads) the kernel module on a background thread,
// through the desktop's authorisation prompt. The privileged work is the
// install script's; this only starts it, streams its output into a short log
// and records whether it succeeded.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "diagnostics/kmod_status.h"
#include "platform/owned_thread.h"
#include "platform/unique_fd.h"

namespace kv::diagnostics {

// The programs a job runs as root, by absolute path: a name looked up on PATH
// could be any program the user's account (or anything running as it)
// placed earlier on PATH, and it would run as root once the prompt is
// approved.
struct RootTools {
  std::filesystem::path pkexec = "/usr/bin/pkexec";
  std::filesystem::path sudo = "/usr/bin/sudo";
  std::filesystem::path bash = "/usr/bin/bash";
  std::filesystem::path rmmod = "/usr/sbin/rmmod";
  // The account that must own the install script and every folder above it.
  uid_t script_owner = 0;
  // The folders checked stop here (tests place their tree below a folder of
  // their own; the program checks up to "/").
  std::filesystem::path checked_from = "/";
};

class KmodJob;

// Runs the install script as root with the name of the account that runs
// this program: /usr/bin/pkexec when it exists, else `sudo -n`; both with a
// clean environment. A script that its owner's account does not control
// alone (see check_root_script) is refused. Does nothing while a job runs.
void start_build_job(const std::shared_ptr<KmodJob>& job, const KmodStatus& status, const RootTools& tools = {});

// Runs `pkexec rmmod korvanteth` (both by absolute path). Does nothing while
// a job runs.
void start_unload_job(const std::shared_ptr<KmodJob>& job, const RootTools& tools = {});

// The script's real path when it and each folder above it (up to
// `tools.checked_from`) are owned by `tools.script_owner` and writable by no
// group or other account; otherwise why not. Anyone else able to change the
// script, or to swap a folder on its path, could choose what runs as root.
[[nodiscard]] std::expected<std::filesystem::path, std::string> check_root_script(const std::filesystem::path& script,
                                                                                  const RootTools& tools = {});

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
  static constexpr std::uint8_t kUnloaded = 3;
  static constexpr std::uint8_t kUnloadFailed = 4;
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
  friend void start_build_job(const std::shared_ptr<KmodJob>& job, const KmodStatus& status, const RootTools& tools);
  friend void start_unload_job(const std::shared_ptr<KmodJob>& job, const RootTools& tools);

  // Starts `body` on the job thread; `running` is already set.
  void launch(std::function<void(KmodJob&, const platform::ThreadStop&)> body);

  mutable std::mutex result_mutex_;
  std::uint8_t result_ = kNoResult;
  mutable std::mutex log_mutex_;
  std::deque<std::string> log_;
  // Last: a job thread still running uses the result and the log above.
  platform::OwnedThread thread_;
};

// The one line a user can paste into a terminal instead of the button.
[[nodiscard]] std::string install_command(const KmodStatus& status);

// `text` as one word for a POSIX shell: in single quotes, each ' as '\''.
[[nodiscard]] std::string shell_single_quote(std::string_view text);

}  // namespace kv::diagnostics
