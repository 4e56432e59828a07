#include "diagnostics/kmod_status.h"

#include <fmt/format.h>

#include <system_error>

#include "diagnostics/system_root.h"
#include "platform/files.h"

namespace kv::diagnostics {

namespace fs = std::filesystem;

namespace {

// The error_code overload turns a failed lookup, such as a folder we may not enter, into false
// instead of an exception.
bool is_regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

DistroFamily distro_family_from_os_release(std::string_view text) {
  // Words of ID and ID_LIKE, quotes dropped; the first known word decides,
  // ID before ID_LIKE.
  std::vector<std::string> words[2];
  std::size_t pos = 0;
  // `<=` gives empty text one harmless pass, and `end + 1` steps past the size after the last
  // line, which ends the loop.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    int slot = -1;
    if (line.starts_with("ID=")) {
      slot = 0;
      line.remove_prefix(3);
    } else if (line.starts_with("ID_LIKE=")) {
      slot = 1;
      line.remove_prefix(8);
    }
    if (slot < 0) continue;
    std::string word;
    for (const char c : line) {
      if (c == '"' || c == '\'' || c == '\r') continue;
      if (c == ' ' || c == '\t') {
        // A moved-from string has no specified content, so the clear below is what makes the next
        // word start empty.
        if (!word.empty()) words[slot].push_back(std::move(word));
        word.clear();
      } else {
        word.push_back(c);
      }
    }
    if (!word.empty()) words[slot].push_back(std::move(word));
  }
  // With ID=linuxmint and ID_LIKE="ubuntu debian" the first list holds no known word, so "ubuntu"
  // in the second decides for debian.
  for (const auto& list : words) {
    for (const std::string& w : list) {
      if (w == "arch" || w == "archarm") return DistroFamily::arch;
      if (w == "debian" || w == "ubuntu") return DistroFamily::debian;
      if (w == "fedora" || w == "rhel" || w == "centos") return DistroFamily::fedora;
    }
  }
  return DistroFamily::arch;
}

std::string headers_package_for(std::string_view release, DistroFamily family) {
  // Debian and Fedora name the package after the full release, so 6.8.0-45-generic gives
  // linux-headers-6.8.0-45-generic. Arch names it after the kernel flavour, so 6.9.1-zen1-1-zen
  // gives linux-zen-headers.
  if (family == DistroFamily::debian) return fmt::format("linux-headers-{}", release);
  if (family == DistroFamily::fedora) return fmt::format("kernel-devel-{}", release);
  if (release.find("-zen") != std::string_view::npos) return "linux-zen-headers";
  if (release.find("-lts") != std::string_view::npos) return "linux-lts-headers";
  if (release.find("-cachyos") != std::string_view::npos) return "linux-cachyos-headers";
  return "linux-headers";
}

std::string headers_install_command(DistroFamily family, std::string_view package) {
  switch (family) {
    case DistroFamily::debian:
      return fmt::format("sudo apt-get install -y {} dkms", package);
    case DistroFamily::fedora:
      return fmt::format("sudo dnf install -y {} dkms", package);
    case DistroFamily::arch:
      break;
  }
  return fmt::format("sudo pacman -S --needed {} dkms", package);
}

std::vector<fs::path> kmod_source_candidates(const std::optional<fs::path>& executable,
                                             const std::optional<fs::path>& working_dir) {
  std::vector<fs::path> out;
  if (executable && executable->has_parent_path()) {
    const fs::path dir = executable->parent_path();
    fs::path level = dir;
    // For /usr/bin/korvanteth this adds /usr/bin/kmod, /usr/kmod and /kmod, and the step below
    // adds /usr/share/korvanteth/kmod. Nothing is looked up on disk here.
    for (int i = 0; i < 3; ++i) {
      out.push_back(level / "kmod");
      // "/" is its own parent: there is no level above it.
      if (!level.has_parent_path() || level.parent_path() == level) break;
      level = level.parent_path();
    }
    // Installed: <prefix>/bin/korvanteth with the module in <prefix>/share.
    if (dir.filename() == "bin" && dir.has_parent_path() && dir.parent_path() != dir) {
      out.push_back(dir.parent_path() / "share" / "korvanteth" / "kmod");
    }
  }
  if (working_dir) out.push_back(*working_dir / "kmod");
  return out;
}

bool is_portable_build(const std::optional<fs::path>& executable) {
  if (!executable || !executable->has_parent_path() || !executable->has_filename()) return false;
  // The bundle's marker is a plain file; a link of that name does not count.
  std::error_code ec;
  return fs::symlink_status(executable->parent_path() / kPortableMarker, ec).type() == fs::file_type::regular;
}

KmodStatus read_kmod_status(const KmodProbe& probe) {
  KmodStatus s;
  s.kernel_release = read_trimmed(under_root(probe.root, "/proc/sys/kernel/osrelease")).value_or("Linux");
  s.headers_present = path_exists(under_root(probe.root, "/lib/modules/" + s.kernel_release + "/build"));
  const auto os_release = read_trimmed(under_root(probe.root, "/etc/os-release"));
  const auto os_release_lib = os_release ? os_release : read_trimmed(under_root(probe.root, "/usr/lib/os-release"));
  s.distro = os_release_lib ? distro_family_from_os_release(*os_release_lib) : DistroFamily::arch;
  s.headers_package = headers_package_for(s.kernel_release, s.distro);
  s.dkms_present = platform::find_on_path("dkms");
  // The path the module buttons run, not whatever PATH finds first.
  s.pkexec_present = platform::is_executable_file(under_root(probe.root, "/usr/bin/pkexec"));

  const fs::path node = under_root(probe.root, "/dev/korvanteth");
  s.device_present = path_exists(node);
  s.device_rw = s.device_present && opens_read_write(node);

  std::optional<fs::path> executable = probe.executable;
  if (!executable) {
    std::error_code ec;
    fs::path target = fs::read_symlink(under_root(probe.root, "/proc/self/exe"), ec);
    if (!ec && target.is_absolute()) executable = std::move(target);
  }
  s.portable_build = is_portable_build(executable);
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

}  // namespace kv::diagnostics
