#include "sober/telemetry/mangohud_peer.h"

#include <unistd.h>


#include "platform/contained_dir.h"
#include "platform/text.h"
#include "sober/launcher/sober_paths.h"
#include "sober/launcher/sober_process.h"

namespace kv::sober {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxProcFile = std::uint64_t{64} * 1024;
constexpr int kMaxAncestors = 64;

// The PPid of <proc>/<pid>/status; none when it cannot be read.
std::optional<pid_t> parent_pid(const platform::ContainedDir& proc, pid_t pid) {
  const auto status = proc.read_file(fs::path(std::to_string(pid)) / "status", kMaxProcFile);
  if (!status) return std::nullopt;
  std::string_view rest(*status);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    constexpr std::string_view kKey = "PPid:";
    if (!line.starts_with(kKey)) continue;
    const std::string_view value = platform::trim(line.substr(kKey.size()));
    return platform::parse_integer<pid_t>(value);
  }
  return std::nullopt;
}

}  // namespace

bool descends_from(const fs::path& proc_root, pid_t pid, pid_t ancestor) {
  const auto proc = platform::ContainedDir::open(proc_root);
  if (!proc) return false;
  // Step 0 tests `pid` itself, so up to 64 parents follow. The bound also ends the walk if pids
  // are reused meanwhile and the links form a loop.
  for (int step = 0; step <= kMaxAncestors && pid > 0; ++step) {
    if (pid == ancestor) return true;
    const auto parent = parent_pid(*proc, pid);
    // Init and the kernel's own threads end the chain.
    if (!parent || *parent == pid) return false;
    pid = *parent;
  }
  return false;
}

bool runs_as_flatpak_app(const fs::path& proc_root, pid_t pid, std::string_view app_id) {
  if (pid <= 0) return false;
  // The process's own root: the sandbox's view of the file system.
  const auto root = platform::ContainedDir::open(proc_root / std::to_string(pid) / "root");
  if (!root) return false;
  const auto info = root->read_file(".flatpak-info", kMaxProcFile);
  if (!info) return false;
  return flatpak_info_app_name(*info) == app_id;
}

bool trusted_mangohud_peer(const fs::path& proc_root, pid_t pid) {
  return descends_from(proc_root, pid, ::getpid()) || runs_as_flatpak_app(proc_root, pid, kSoberAppId);
}

}  // namespace kv::sober
