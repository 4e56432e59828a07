#include "platform/process.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/files.h"
#include "platform/owned_thread.h"

extern char** environ;

namespace kv::platform {
namespace {

// Exit code 3 gives code 3 and signal 0, while death by SIGKILL leaves code at -1 and sets signal
// to 9.
ExitStatus decode_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  }
  return s;
}

// waitpid that resumes after EINTR.
int wait_blocking(pid_t pid, int* status) {
  int rc;
  do {
    rc = ::waitpid(pid, status, 0);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// Children their owners gave up, reaped as they end by one thread,
// "kv-reaper", which waits on their pidfds and ends once none is left (the
// next child given up starts it again). Stopped and joined at exit: a child
// still running then is handed to init with the rest of our children.
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper reaper;
    return reaper;
  }
  // Whether the reaper has been dropped already (at exit).
  static bool closed() noexcept { return closed_.load(); }

  void adopt(pid_t pid) noexcept {
    try {
      const std::lock_guard lock(mutex_);
      added_.push_back(pid);
      if (!more_) more_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (thread_.running() && !idle_) {
        const std::uint64_t one = 1;
        (void)!::write(more_.get(), &one, sizeof one);
        return;
      }
      // The last one ended (or none was started): its thread has returned.
      thread_.join();
      idle_ = false;
      auto thread = OwnedThread::start("kv-reaper", [this](const ThreadStop& stop) { run(stop); });
      // Without a thread the child stays a zombie until the next one is
      // given up, or until we exit.
      if (thread) thread_ = std::move(*thread);
    } catch (...) {
      // No memory for the list: the child stays a zombie until we exit.
    }
  }

  ~Reaper() {
    closed_.store(true);
    thread_.stop();
  }

 private:
  struct Child {
    pid_t pid;
    UniqueFd pidfd;  // invalid where pidfd_open is refused: then looked at every 100 ms
  };

  void run(const ThreadStop& stop) {
    std::vector<Child> children;
    std::vector<pollfd> fds;
    while (!stop.requested()) {
      {
        const std::lock_guard lock(mutex_);
        std::uint64_t drained = 0;
        if (more_) (void)!::read(more_.get(), &drained, sizeof drained);
        for (const pid_t pid : added_) {
          children.push_back({pid, UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)))});
        }
        added_.clear();
        // Reaped here, before the wait: a child that ended before its pidfd
        // was opened (or never had one) is not waited for in vain.
        std::erase_if(children, [](const Child& c) {
          int status = 0;
          pid_t rc;
          do {
            rc = ::waitpid(c.pid, &status, WNOHANG);
          } while (rc < 0 && errno == EINTR);
          return rc != 0;
        });
        if (children.empty()) {
          idle_ = true;
          return;
        }
      }
      fds.assign({{stop.fd(), POLLIN, 0}, {more_.get(), POLLIN, 0}});
      bool blind = !more_;
      for (const Child& c : children) {
        if (c.pidfd) {
          fds.push_back({c.pidfd.get(), POLLIN, 0});
        } else {
          blind = true;
        }
      }
      (void)::poll(fds.data(), fds.size(), blind ? 100 : -1);
    }
  }

  static inline std::atomic<bool> closed_{false};
  std::mutex mutex_;
  std::vector<pid_t> added_;  // under mutex_, like idle_
  bool idle_ = false;         // the thread found nothing left and returned
  UniqueFd more_;             // eventfd: a child was added
  OwnedThread thread_;
};

void reap_in_background(pid_t pid) {
  if (Reaper::closed()) return;  // exiting: init reaps it
  Reaper::instance().adopt(pid);
}

struct PipePair {
  UniqueFd read_end;
  UniqueFd write_end;
};

std::expected<PipePair, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(error_text(errno));
  return PipePair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Environment of the child: ours (unless clean) with the given pairs set on top.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra, bool clean) {
  std::vector<std::string> env;
  std::map<std::string, std::size_t> index;
  for (char** e = clean ? nullptr : environ; e && *e; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    const std::string key = entry.substr(0, eq);
    if (index.contains(key)) continue;
    index[key] = env.size();
    env.push_back(std::move(entry));
  }
  for (const auto& [key, value] : extra) {
    std::string entry = key;
    entry += '=';
    entry += value;
    if (auto it = index.find(key); it != index.end()) {
      env[it->second] = std::move(entry);
    } else {
      index[key] = env.size();
      env.push_back(std::move(entry));
    }
  }
  return env;
}

// The pointers refer into the given strings, which must outlive the result and stay unchanged. The
// closing null is the end marker exec expects for arguments and environment.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

// The source's pid becomes -1 so that its destructor does not start a second reaper for the same
// child.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : stdin_fd(std::move(other.stdin_fd)),
      stdout_fd(std::move(other.stdout_fd)),
      stderr_fd(std::move(other.stderr_fd)),
      pid_(std::exchange(other.pid_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held until now goes to a background reaper first, since overwriting its pid would
    // leave nobody to wait for it.
    detach();
    stdin_fd = std::move(other.stdin_fd);
    stdout_fd = std::move(other.stdout_fd);
    stderr_fd = std::move(other.stderr_fd);
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() { detach(); }

void ChildProcess::detach() noexcept {
  if (pid_ > 0) reap_in_background(pid_);
  pid_ = -1;
}

void ChildProcess::signal(int sig) const noexcept {
  // The guard matters beyond finished children: kill with pid -1 would signal every process we may
  // signal.
  if (pid_ > 0) ::kill(pid_, sig);
}

bool ChildProcess::exited() const noexcept {
  if (pid_ <= 0) return true;
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  return rc < 0 || info.si_pid != 0;
}

ExitStatus ChildProcess::wait(std::optional<std::chrono::milliseconds> timeout) {
  if (pid_ <= 0) return {};
  int status = 0;
  if (!timeout) {
    // Once the child is reaped the system may reuse its pid, so pid_ is cleared right after and a
    // later signal cannot hit a stranger.
    if (wait_blocking(pid_, &status) < 0) status = 0;
    pid_ = -1;
    return decode_status(status);
  }
  const auto deadline = std::chrono::steady_clock::now() + *timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    // WNOHANG returns 0 while the child still runs. The check comes before the deadline test, so
    // even a zero time-out collects a child that has already ended.
    const pid_t rc = ::waitpid(pid_, &status, WNOHANG);
    if (rc == pid_ || (rc < 0 && errno != EINTR)) {
      pid_ = -1;
      return decode_status(status);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    // The pauses run 1, 2, 4, 8, 16 and then 20 ms, so short programs are noticed quickly and long
    // ones cost little. The sleep above is also cut to the time left.
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  (void)wait_blocking(pid_, &status);
  pid_ = -1;
  ExitStatus s = decode_status(status);
  // Set even if the child ended by itself just before the kill, so success() is false whatever the
  // code.
  s.timed_out = true;
  return s;
}

std::expected<ChildProcess, std::string> spawn_process(const std::vector<std::string>& argv,
                                                       const SpawnOptions& options) {
  if (argv.empty() || argv[0].empty()) return std::unexpected(std::string("empty command"));

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return std::unexpected(std::string("out of memory"));
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(std::string("out of memory"));
  }
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* t;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(t);
    }
  } cleanup{&actions, &attr};

  ChildProcess child;
  // Child ends stay open in the parent until the spawn is done.
  std::vector<UniqueFd> child_ends;
  const Stream modes[3] = {options.in, options.out, options.err};
  UniqueFd* parent_ends[3] = {&child.stdin_fd, &child.stdout_fd, &child.stderr_fd};
  for (int target = 0; target < 3; ++target) {
    switch (modes[target]) {
      case Stream::Inherit:
        break;
      case Stream::Null:
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stream::Fd:
        if (target != 0 || options.in_fd < 0) return std::unexpected(std::string("no descriptor for the stream"));
        posix_spawn_file_actions_adddup2(&actions, options.in_fd, 0);
        break;
      case Stream::Pipe: {
        auto p = make_pipe();
        if (!p) return std::unexpected(p.error());
        UniqueFd& child_end = target == 0 ? p->read_end : p->write_end;
        UniqueFd& parent_end = target == 0 ? p->write_end : p->read_end;
        // dup2 clears O_CLOEXEC on the target descriptor.
        posix_spawn_file_actions_adddup2(&actions, child_end.get(), target);
        *parent_ends[target] = std::move(parent_end);
        child_ends.push_back(std::move(child_end));
        break;
      }
    }
  }
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
  // Nothing but the three streams reaches the child: a descriptor some
  // library opened without O_CLOEXEC (a device, a socket, the keeper's
  // lock) would otherwise live on in every program we start.
  if (posix_spawn_file_actions_addclosefrom_np(&actions, 3) != 0) return std::unexpected(std::string("out of memory"));

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  posix_spawnattr_setsigmask(&attr, &empty_mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<std::string> args = argv;
  std::vector<std::string> env = child_environment(options.env, options.clean_env);
  auto c_args = c_strings(args);
  auto c_env = c_strings(env);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0].c_str(), &actions, &attr, c_args.data(), c_env.data());
  if (rc != 0) return std::unexpected(error_text(rc));
  child.pid_ = pid;
  return child;
}

namespace {

// Waits for the child to end, in short slices that watch `cancel_fd`. True
// when the wait is given up: `cancel_fd` became readable or the deadline
// passed (the child is still to be killed).
bool gave_up_waiting(const ChildProcess& child, int cancel_fd,
                     std::optional<std::chrono::steady_clock::time_point> deadline) {
  using std::chrono::milliseconds;
  // The child's pidfd turns readable when it ends; without one (an old
  // kernel) the child is looked at every 20 ms.
  const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
  while (!child.exited()) {
    milliseconds slice(pidfd ? -1 : 20);
    if (deadline) {
      const auto left = std::chrono::duration_cast<milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      slice = slice.count() < 0 ? left + milliseconds(1) : std::min(slice, left + milliseconds(1));
    }
    pollfd p[2] = {{cancel_fd, POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
    const auto wait_ms = static_cast<int>(std::min<milliseconds::rep>(slice.count(), 1 << 30));
    if (::poll(p, 2, wait_ms) > 0 && p[0].revents != 0) return true;
  }
  return false;
}

thread_local int t_cancel_fd = -1;

}  // namespace

ScopedCancel::ScopedCancel(int fd) noexcept : previous_(std::exchange(t_cancel_fd, fd)) {}
ScopedCancel::~ScopedCancel() { t_cancel_fd = previous_; }
int ScopedCancel::current() noexcept { return t_cancel_fd; }

std::expected<RunResult, std::string> run_process(const std::vector<std::string>& argv,
                                                  const RunOptions& options) {
  SpawnOptions spawn;
  spawn.in = options.stdin_fd >= 0 ? Stream::Fd : options.stdin_data ? Stream::Pipe : Stream::Null;
  spawn.in_fd = options.stdin_fd;
  spawn.out = options.capture_stdout ? Stream::Pipe : Stream::Null;
  spawn.err = options.capture_stderr ? Stream::Pipe : Stream::Null;
  spawn.env = options.env;
  spawn.cwd = options.cwd;
  auto child = spawn_process(argv, spawn);
  if (!child) return std::unexpected(child.error());
  const int cancel_fd = options.cancel_fd >= 0 ? options.cancel_fd : t_cancel_fd;

  RunResult result;
  std::string_view to_write = options.stdin_data ? std::string_view(*options.stdin_data) : std::string_view();
  if (child->stdin_fd) ::fcntl(child->stdin_fd.get(), F_SETFL, O_NONBLOCK);
  if (to_write.empty()) child->stdin_fd.reset();

  const auto deadline = options.timeout
                            ? std::optional(std::chrono::steady_clock::now() + *options.timeout)
                            : std::nullopt;
  bool timed_out = false;
  // Pump the pipes until both output streams reach their end.
  while (child->stdout_fd || child->stderr_fd || child->stdin_fd) {
    pollfd fds[4];
    nfds_t n = 0;
    UniqueFd* owners[3];
    auto add = [&](UniqueFd& fd, short events) {
      if (fd) {
        fds[n] = {fd.get(), events, 0};
        owners[n++] = &fd;
      }
    };
    add(child->stdin_fd, POLLOUT);
    add(child->stdout_fd, POLLIN);
    add(child->stderr_fd, POLLIN);
    const nfds_t streams = n;
    if (cancel_fd >= 0) fds[n++] = {cancel_fd, POLLIN, 0};
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
    }
    const int rc = ::poll(fds, n, wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n > streams && fds[streams].revents != 0) {
      timed_out = true;
      break;
    }
    for (nfds_t i = 0; i < streams; ++i) {
      if (fds[i].revents == 0) continue;
      UniqueFd& fd = *owners[i];
      if (&fd == &child->stdin_fd) {
        const ssize_t w = ::write(fd.get(), to_write.data(), to_write.size());
        if (w > 0) to_write.remove_prefix(static_cast<std::size_t>(w));
        if (w < 0 && errno != EAGAIN && errno != EINTR) to_write = {};
        if (to_write.empty()) fd.reset();
        continue;
      }
      char buf[16384];
      const ssize_t r = ::read(fd.get(), buf, sizeof buf);
      if (r > 0) {
        (&fd == &child->stdout_fd ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    }
  }
  child->stdin_fd.reset();
  child->stdout_fd.reset();
  child->stderr_fd.reset();
  if (!timed_out && cancel_fd >= 0) timed_out = gave_up_waiting(*child, cancel_fd, deadline);
  if (timed_out) {
    result.status = child->wait(std::chrono::milliseconds(0));
  } else if (deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    result.status = child->wait(std::max(left, std::chrono::milliseconds(0)));
  } else {
    result.status = child->wait();
  }
  return result;
}

std::expected<pid_t, std::string> spawn_detached(const std::vector<std::string>& argv,
                                                 const std::vector<std::pair<std::string, std::string>>& env) {
  SpawnOptions options;
  options.in = options.out = options.err = Stream::Null;
  options.new_session = true;
  options.env = env;
  auto child = spawn_process(argv, options);
  if (!child) return std::unexpected(child.error());
  // The pid is read before detach, which resets it to -1.
  const pid_t pid = child->pid();
  child->detach();
  return pid;
}

std::string timed_out_text(std::string_view what, std::chrono::milliseconds timeout) {
  // Adding 999 before the division rounds up: 1500 ms gives 2 s, and 2000 ms stays 2 s.
  return fmt::format("{} failed: it did not finish within {} s.", what, (timeout.count() + 999) / 1000);
}

}  // namespace kv::platform
