#pragma once

// The one way this program starts outside programs: an explicit argument
// list, never a shell. The program name is looked up on PATH like execvp.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

namespace kv::platform {

// What happens to one of the child's standard streams.
enum class Stream {
  Inherit,  // shares the parent's
  Null,     // /dev/null
  Pipe,     // a pipe whose other end the parent reads (or writes, for stdin)
  Fd,       // standard input only: the descriptor in SpawnOptions::in_fd
};

struct SpawnOptions {
  Stream in = Stream::Inherit;
  Stream out = Stream::Inherit;
  Stream err = Stream::Inherit;
  // With `in` = Fd: the descriptor the child reads as its standard input
  // (ours stays open and ours to close).
  int in_fd = -1;
  // Variables set (or replaced) in the child's environment on top of ours.
  std::vector<std::pair<std::string, std::string>> env;
  // The child gets only `env`, nothing of ours (for programs run as root,
  // whose behaviour our environment must not steer).
  bool clean_env = false;
  std::optional<std::filesystem::path> cwd;
  // Start the child in a session of its own (detached from our terminal).
  bool new_session = false;
};

// How a child ended.
struct ExitStatus {
  int code = -1;        // exit code when it exited normally, else -1
  int signal = 0;       // terminating signal, 0 when it exited
  bool timed_out = false;  // the wait gave up; the child was killed
  [[nodiscard]] bool success() const noexcept { return code == 0 && signal == 0 && !timed_out; }
};

// A started child. Owns the parent's ends of its pipes. Dropping an unwaited
// child neither kills nor leaves it a zombie: the process's one reaper
// thread waits for it (and for every other child given up).
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  [[nodiscard]] bool running() const noexcept { return pid_ > 0; }
  // Whether the child has ended, without reaping it (wait does). True once
  // waited, or when there is no such child.
  [[nodiscard]] bool exited() const noexcept;

  // Parent ends of the piped streams (invalid when not piped). Take them with
  // std::move to hand them to reader threads.
  UniqueFd stdin_fd;
  UniqueFd stdout_fd;
  UniqueFd stderr_fd;

  // Waits for the child to end. With a time-out, a child still running when it
  // runs out is killed (SIGKILL), reaped, and reported with timed_out set.
  [[nodiscard]] ExitStatus wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // Sends a signal to the child (no-op once waited).
  void signal(int sig) const noexcept;

  // Gives up the child: it runs on and is reaped in the background.
  void detach() noexcept;

 private:
  friend std::expected<ChildProcess, std::string> spawn_process(const std::vector<std::string>&,
                                                                const SpawnOptions&);
  pid_t pid_ = -1;
};

// Starts argv[0] (looked up on PATH) with the arguments. The error text is the
// system's reason, e.g. "No such file or directory".
[[nodiscard]] std::expected<ChildProcess, std::string> spawn_process(
    const std::vector<std::string>& argv, const SpawnOptions& options = {});

struct RunOptions {
  bool capture_stdout = false;  // otherwise discarded
  bool capture_stderr = false;  // otherwise discarded
  std::optional<std::string> stdin_data;  // otherwise /dev/null
  // Instead of stdin_data: a descriptor (a file we opened and checked) the
  // child reads as its standard input; borrowed, not closed.
  int stdin_fd = -1;
  std::optional<std::chrono::milliseconds> timeout;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::filesystem::path> cwd;
  // A descriptor that becomes readable to give up early (a stop request):
  // the child is then killed and reported as at its time-out, whether or not
  // its output is still open. -1: none.
  int cancel_fd = -1;
};

struct RunResult {
  ExitStatus status;
  std::string out;  // raw bytes of standard output, when captured
  std::string err;  // raw bytes of standard error, when captured
};

// Runs a program to completion (or its time-out), collecting its output.
[[nodiscard]] std::expected<RunResult, std::string> run_process(const std::vector<std::string>& argv,
                                                               const RunOptions& options = {});

// While one is alive, run_process on this thread treats `fd` as the cancel_fd
// of every program run without one of its own: the stop of a thread that
// runs code written without a stop in mind (a background job) still reaches
// the outside programs that code waits for.
class ScopedCancel {
 public:
  // The descriptor in force on this thread; -1 outside every scope.
  [[nodiscard]] static int current() noexcept;

  explicit ScopedCancel(int fd) noexcept;
  ~ScopedCancel();
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;

 private:
  int previous_;
};

// The message for a program that was killed at its time-out:
// "<what> failed: it did not finish within N s." (N rounded up).
[[nodiscard]] std::string timed_out_text(std::string_view what, std::chrono::milliseconds timeout);

// Starts a program that outlives us: its own session, all three streams on
// /dev/null, reaped in the background while we live. Returns its pid.
[[nodiscard]] std::expected<pid_t, std::string> spawn_detached(
    const std::vector<std::string>& argv,
    const std::vector<std::pair<std::string, std::string>>& env = {});

}  // namespace kv::platform
