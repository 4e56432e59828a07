#include "diagnostics/kmod_status.h"

#include <system_error>

#include "diagnostics/system_root.h"
#include "platform/files.h"

namespace kv::diag {

namespace fs = std::filesystem;

namespace {

bool is_regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

std::string headers_package_for(std::string_view release) {
  if (release.find("-zen") != std::string_view::npos) return "linux-zen-headers";
  if (release.find("-lts") != std::string_view::npos) return "linux-lts-headers";
  if (release.find("-cachyos") != std::string_view::npos) return "linux-cachyos-headers";
  return "linux-headers";
}

std::vector<fs::path> kmod_source_candidates(const std::optional<fs::path>& executable,
                                             const std::optional<fs::path>& working_dir) {
  std::vector<fs::path> out;
  if (executable && executable->has_parent_path()) {
    fs::path level = executable->parent_path();
    for (int i = 0; i < 3; ++i) {
      out.push_back(level / "kmod");
      // "/" is its own parent: there is no level above it.
      if (!level.has_parent_path() || level.parent_path() == level) break;
      level = level.parent_path();
    }
  }
  if (working_dir) out.push_back(*working_dir / "kmod");
  return out;
}

KmodStatus read_kmod_status(const KmodProbe& probe) {
  KmodStatus s;
  s.kernel_release = read_trimmed(under_root(probe.root, "/proc/sys/kernel/osrelease")).value_or("Linux");
  s.headers_present = path_exists(under_root(probe.root, "/lib/modules/" + s.kernel_release + "/build"));
  s.headers_package = headers_package_for(s.kernel_release);
  s.dkms_present = platform::find_on_path("dkms");
  s.pkexec_present = platform::find_on_path("pkexec");

  const fs::path node = under_root(probe.root, "/dev/korvanteth");
  s.device_present = path_exists(node);
  s.device_rw = s.device_present && opens_read_write(node);

  std::optional<fs::path> executable = probe.executable;
  if (!executable) {
    std::error_code ec;
    fs::path target = fs::read_symlink(under_root(probe.root, "/proc/self/exe"), ec);
    if (!ec && target.is_absolute()) executable = std::move(target);
  }
  std::optional<fs::path> working_dir = probe.working_dir;
  if (!working_dir) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec) working_dir = std::move(cwd);
  }
  for (const fs::path& candidate : kmod_source_candidates(executable, working_dir)) {
    if (!is_regular_file_at(candidate / "korvanteth.c")) continue;
    s.source_dir = candidate;
    if (is_regular_file_at(candidate / "install_kmod.sh")) s.install_script = candidate / "install_kmod.sh";
    break;
  }
  return s;
}

}  // namespace kv::diag
