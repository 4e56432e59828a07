#include "diagnostics/kmod_job.h"

#include <fmt/format.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/files.h"
#include "platform/line_reader.h"
#include "platform/owned_thread.h"
#include "platform/process.h"

namespace kv::diagnostics {

namespace fs = std::filesystem;

std::uint8_t KmodJob::result() const {
  std::lock_guard lock(result_mutex_);
  return result_;
}

void KmodJob::set_result(std::uint8_t result) {
  std::lock_guard lock(result_mutex_);
  result_ = result;
}

std::vector<std::string> KmodJob::log_lines() const {
  std::lock_guard lock(log_mutex_);
  return {log_.begin(), log_.end()};
}

bool KmodJob::log_empty() const {
  std::lock_guard lock(log_mutex_);
  return log_.empty();
}

void KmodJob::append_log(std::string line) {
  std::lock_guard lock(log_mutex_);
  if (log_.size() >= kLogCapacity) log_.pop_front();
  log_.push_back(std::move(line));
}

void KmodJob::clear_log() {
  std::lock_guard lock(log_mutex_);
  log_.clear();
}

namespace {

constexpr std::string_view kDidNotComplete =
    "[kmod] Build/load did not complete. Check messages above or run `sudo bash kmod/install_kmod.sh $USER` in "
    "a terminal.";

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kInstallHint =
    "[kmod] Install the korvanteth package (sudo apt install ./korvanteth_<version>_amd64.deb) and use the "
    "installed program, or run the \"Copy CLI\" command in a terminal yourself.";

// Programs run as root get this environment and nothing of ours.
platform::SpawnOptions root_spawn_options() {
  platform::SpawnOptions options;
  options.clean_env = true;
  options.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"LANG", "C.UTF-8"}};
  return options;
}

// The name of the account that runs us, from the real uid: $USER is ours to
// set and would name whoever we like to the script. An account without a
// name is given by number (the script accepts both).
std::string real_user_name() {
  const uid_t uid = ::getuid();
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) == 0 && found && found->pw_name) return found->pw_name;
  return std::to_string(uid);
}

bool wait_exit(const platform::ChildProcess& child, Clock::duration limit) {
  const auto until = Clock::now() + limit;
  while (!child.exited()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Splits one stream into log lines, each at most platform::kMaxReadLine
// bytes; invalid UTF-8 is replaced, never a reason to stop reading, so the
// script never writes into a closed pipe.
class LogLines {
 public:
  explicit LogLines(KmodJob& job) : job_(job), sink_([this](std::string_view raw) { job_.append_log(platform::clean_line(raw)); }) {}
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;
  void feed(std::string_view bytes) { splitter_.feed(bytes, sink_); }
  void finish() { splitter_.flush(sink_); }

 private:
  KmodJob& job_;
  platform::LineSplitter splitter_{platform::kMaxReadLine};
  platform::LineSplitter::Sink sink_;
};

}  // namespace

// The job thread's work: the job's log and result, and its thread's stop request.
class JobRunner {
 public:
  JobRunner(KmodJob& job, const platform::ThreadStop& stop) : job_(job), stop_(stop) {}

  bool stopping() const { return stop_.requested(); }

  // Sleeps up to `limit`, returning early when a stop is asked for.
  void nap(std::chrono::milliseconds limit) const { (void)stop_.wait_for(limit); }

  // Ends a child on a stop: SIGTERM, then SIGKILL. A child this user may not
  // signal is handed to a background reaper instead of being waited for.
  static void end_child(platform::ChildProcess& child) {
    child.signal(SIGTERM);
    if (!wait_exit(child, 1s)) {
      child.signal(SIGKILL);
      if (!wait_exit(child, 1s)) {
        child.detach();
        return;
      }
    }
    (void)child.wait();
  }

  // Waits for the child; false when it failed or a stop ended it.
  bool finish(platform::ChildProcess& child) const {
    while (!child.exited()) {
      if (stopping()) {
        end_child(child);
        return false;
      }
      nap(20ms);
    }
    return child.wait().success() && !stopping();
  }

  // Streams both output pipes into the log until they close or a stop.
  bool pump(platform::ChildProcess& child) const {
    platform::UniqueFd* fds[2] = {&child.stdout_fd, &child.stderr_fd};
    LogLines splitters[2] = {LogLines(job_), LogLines(job_)};
    while (child.stdout_fd || child.stderr_fd) {
      if (stopping()) return false;
      pollfd p[3];
      int owner[3];
      nfds_t n = 0;
      for (int i = 0; i < 2; ++i) {
        if (*fds[i]) {
          p[n] = {fds[i]->get(), POLLIN, 0};
          owner[n++] = i;
        }
      }
      p[n] = {stop_.fd(), POLLIN, 0};
      owner[n++] = -1;
      const int rc = ::poll(p, n, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      for (nfds_t k = 0; k < n; ++k) {
        if (owner[k] < 0 || p[k].revents == 0) continue;
        const int i = owner[k];
        char buf[8192];
        const ssize_t r = ::read(fds[i]->get(), buf, sizeof buf);
        if (r > 0) {
          splitters[i].feed(std::string_view(buf, static_cast<std::size_t>(r)));
        } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
          splitters[i].finish();
          fds[i]->reset();
        }
      }
    }
    return true;
  }

  bool build(const fs::path& script, const std::string& user, const RootTools& tools) const {
    const auto checked = check_root_script(script, tools);
    if (!checked) {
      job_.append_log(fmt::format("[error] Refusing to run {} as root: {}.", script.string(), checked.error()));
      job_.append_log(std::string(kInstallHint));
      return false;
    }
    std::vector<std::string> argv;
    if (platform::is_executable_file(tools.pkexec)) {
      argv = {tools.pkexec.string(), tools.bash.string(), checked->string(), user};
    } else {
      argv = {tools.sudo.string(), "-n", tools.bash.string(), checked->string(), user};
    }
    platform::SpawnOptions options = root_spawn_options();
    options.in = platform::Stream::Inherit;
    options.out = platform::Stream::Pipe;
    options.err = platform::Stream::Pipe;
    auto child = platform::spawn_process(argv, options);
    if (!child) {
      job_.append_log(fmt::format("[error] Failed launching pkexec: {}", child.error()));
      return false;
    }
    if (!pump(*child)) {
      end_child(*child);
      return false;
    }
    return finish(*child);
  }

  bool unload(const RootTools& tools) const {
    auto child =
        platform::spawn_process({tools.pkexec.string(), tools.rmmod.string(), "korvanteth"}, root_spawn_options());
    return child && finish(*child);
  }

 private:
  KmodJob& job_;
  const platform::ThreadStop& stop_;
};

KmodJob::KmodJob() = default;

KmodJob::~KmodJob() { stop(); }

void KmodJob::stop() { thread_.stop(); }

void KmodJob::launch(std::function<void(KmodJob&, const platform::ThreadStop&)> body) {
  // The previous job has cleared `running`; its thread is at its very end.
  thread_.join();
  auto thread = platform::OwnedThread::start(
      "kv-kmod-job", [this, body = std::move(body)](const platform::ThreadStop& stop) { body(*this, stop); });
  if (!thread) {
    append_log(fmt::format("[error] Failed to start kmod job thread: {}", thread.error()));
    set_result(kFailed);
    running.store(false);
    return;
  }
  thread_ = std::move(*thread);
}

std::expected<fs::path, std::string> check_root_script(const fs::path& script, const RootTools& tools) {
  std::error_code ec;
  // The real path is what runs: no link on it can be swapped afterwards.
  const fs::path real = fs::canonical(script, ec);
  if (ec) return std::unexpected(fmt::format("{} cannot be resolved ({})", script.string(), ec.message()));
  const fs::path stop = fs::weakly_canonical(tools.checked_from, ec);
  if (ec) return std::unexpected(fmt::format("{} cannot be resolved ({})", tools.checked_from.string(), ec.message()));
  for (fs::path p = real;; p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::unexpected(fmt::format("{} cannot be read", p.string()));
    if (p == real ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode))
      return std::unexpected(fmt::format("{} is not a {}", p.string(), p == real ? "regular file" : "folder"));
    if (st.st_uid != tools.script_owner)
      return std::unexpected(
          fmt::format("{} belongs to uid {}, not to {}", p.string(), st.st_uid,
                      tools.script_owner == 0 ? std::string("root") : fmt::format("uid {}", tools.script_owner)));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      return std::unexpected(fmt::format("{} is writable by group or others", p.string()));
    if (p == stop || p == p.parent_path()) break;
  }
  // The script builds and loads what lies beside it (the module source, its
  // Kbuild, dkms.conf): those are run as root too.
  for (const auto& entry : fs::directory_iterator(real.parent_path(), ec)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0)
      return std::unexpected(fmt::format("{} cannot be read", entry.path().string()));
    if (st.st_uid != tools.script_owner)
      return std::unexpected(fmt::format("{} beside it belongs to uid {}", entry.path().string(), st.st_uid));
    if (!S_ISLNK(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      return std::unexpected(fmt::format("{} beside it is writable by group or others", entry.path().string()));
  }
  if (ec) return std::unexpected(fmt::format("{} cannot be listed ({})", real.parent_path().string(), ec.message()));
  return real;
}

void start_build_job(const std::shared_ptr<KmodJob>& job, const KmodStatus& status, const RootTools& tools) {
  if (job->running.exchange(true)) return;
  job->set_result(KmodJob::kNoResult);
  job->clear_log();
  if (!status.install_script) {
    job->append_log("[error] Could not locate kmod/install_kmod.sh next to the korvanteth binary.");
    job->set_result(KmodJob::kFailed);
    job->running.store(false);
    return;
  }
  std::string user = real_user_name();
  job->append_log(
      fmt::format("[kmod] Launching Polkit (pkexec) to build & load korvanteth v2 for {}...", status.kernel_release));
  job->launch([script = *status.install_script, user = std::move(user), tools](KmodJob& j,
                                                                             const platform::ThreadStop& stop) {
    const bool ok = JobRunner(j, stop).build(script, user, tools);
    j.set_result(ok ? KmodJob::kSucceeded : KmodJob::kFailed);
    if (!ok) j.append_log(std::string(kDidNotComplete));
    j.running.store(false);
  });
}

void start_unload_job(const std::shared_ptr<KmodJob>& job, const RootTools& tools) {
  if (job->running.exchange(true)) return;
  job->append_log("[kmod] Requesting pkexec rmmod korvanteth...");
  job->launch([tools](KmodJob& j, const platform::ThreadStop& stop) {
    if (JobRunner(j, stop).unload(tools)) {
      j.append_log("[kmod] Unloaded korvanteth kernel module.");
      j.set_result(KmodJob::kUnloaded);
    } else {
      j.append_log("[kmod] Failed to unload (module may not be loaded or auth cancelled).");
      j.set_result(KmodJob::kUnloadFailed);
    }
    j.running.store(false);
  });
}

std::string shell_single_quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string install_command(const KmodStatus& status) {
  if (!status.install_script) return "sudo bash kmod/install_kmod.sh \"$USER\"";
  return fmt::format("sudo bash {} \"$USER\"", shell_single_quote(status.install_script->string()));
}

}  // namespace kv::diagnostics
