#include "diagnostics/kmod_job.h"

#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "diagnostics/system_root.h"
#include "platform/files.h"
#include "platform/line_reader.h"
#include "platform/process.h"

namespace kv::diag {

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
    "Konsole.";

// Starts `body` on a detached thread that keeps the job alive. When no thread
// can be created the job ends at once as failed, so `running` never sticks.
template <typename Body>
void run_detached(const std::shared_ptr<KmodJob>& job, Body body) {
  try {
    std::thread([job, body = std::move(body)]() mutable { body(*job); }).detach();
  } catch (const std::system_error& e) {
    job->append_log(fmt::format("[error] Failed to start kmod job thread: {}", e.what()));
    job->set_result(KmodJob::kFailed);
    job->running.store(false);
  }
}

bool run_build(KmodJob& job, const fs::path& script, const std::string& user) {
  std::vector<std::string> argv;
  if (const auto pkexec = platform::resolve_on_path("pkexec")) {
    argv = {pkexec->string(), "bash", script.string(), user};
  } else {
    argv = {"sudo", "-n", "bash", script.string(), user};
  }
  platform::SpawnOptions options;
  options.in = platform::Stream::Inherit;
  options.out = platform::Stream::Pipe;
  options.err = platform::Stream::Pipe;
  auto child = platform::spawn_process(argv, options);
  if (!child) {
    job.append_log(fmt::format("[error] Failed launching pkexec: {}", child.error()));
    return false;
  }
  // Both streams are read to their very end (never stopping at a bad line),
  // so the script never writes into a closed pipe halfway through a build.
  const auto append = [&job](std::string line) { job.append_log(std::move(line)); };
  const int err_fd = child->stderr_fd.get();
  std::thread err_reader;
  try {
    err_reader = std::thread([err_fd, &append] { platform::read_lines(err_fd, append); });
  } catch (const std::system_error&) {
    // No second thread: the error stream is read after the output stream
    // below instead of being closed under the script.
  }
  platform::read_lines(child->stdout_fd.get(), append);
  if (err_reader.joinable()) {
    err_reader.join();
  } else {
    platform::read_lines(err_fd, append);
  }
  return child->wait().success();
}

}  // namespace

void start_build_job(const std::shared_ptr<KmodJob>& job, const KmodStatus& status) {
  if (job->running.exchange(true)) return;
  job->set_result(KmodJob::kNoResult);
  job->clear_log();
  if (!status.install_script) {
    job->append_log("[error] Could not locate kmod/install_kmod.sh next to the korvanteth binary.");
    job->set_result(KmodJob::kFailed);
    job->running.store(false);
    return;
  }
  std::string user = utf8_env("USER").value_or("");
  job->append_log(
      fmt::format("[kmod] Launching KDE Polkit (pkexec) to build & load korvanteth v2 for {}...", status.kernel_release));
  run_detached(job, [script = *status.install_script, user = std::move(user)](KmodJob& j) {
    const bool ok = run_build(j, script, user);
    j.set_result(ok ? KmodJob::kSucceeded : KmodJob::kFailed);
    if (!ok) j.append_log(std::string(kDidNotComplete));
    j.running.store(false);
  });
}

void start_unload_job(const std::shared_ptr<KmodJob>& job) {
  if (job->running.exchange(true)) return;
  job->append_log("[kmod] Requesting pkexec rmmod korvanteth...");
  run_detached(job, [](KmodJob& j) {
    auto child = platform::spawn_process({"pkexec", "rmmod", "korvanteth"});
    const bool ok = child && child->wait().success();
    if (ok) {
      j.append_log("[kmod] Unloaded korvanteth kernel module.");
      j.set_result(KmodJob::kSucceeded);
    } else {
      j.append_log("[kmod] Failed to unload (module may not be loaded or auth cancelled).");
      j.set_result(KmodJob::kFailed);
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

}  // namespace kv::diag
