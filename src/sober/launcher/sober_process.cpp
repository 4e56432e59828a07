#include "sober/launcher/sober_process.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "platform/files.h"
#include "platform/text.h"
#include "sober/launcher/sober_paths.h"

namespace kv::sober {
namespace {

namespace fs = std::filesystem;

// systemd names the scope of a Flatpak app instance
// "app-flatpak-<app id>-<number>.scope".
bool in_app_scope(std::string_view cgroup) {
  const std::string prefix = "app-flatpak-" + std::string(kSoberAppId) + "-";
  while (!cgroup.empty()) {
    const auto nl = cgroup.find('\n');
    std::string_view line = cgroup.substr(0, nl);
    cgroup = nl == std::string_view::npos ? std::string_view() : cgroup.substr(nl + 1);
    // hierarchy-id:controllers:path
    const auto colon = line.find(':', line.find(':') + 1);
    if (colon == std::string_view::npos) continue;
    std::string_view path = line.substr(colon + 1);
    while (!path.empty()) {
      const auto slash = path.find('/');
      const std::string_view part = path.substr(0, slash);
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
      if (!part.starts_with(prefix) || !part.ends_with(".scope")) continue;
      const std::string_view number = part.substr(prefix.size(), part.size() - prefix.size() - 6);
      if (!number.empty() && std::ranges::all_of(number, [](char ch) { return ch >= '0' && ch <= '9'; })) return true;
    }
  }
  return false;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char ch) { return ch >= '0' && ch <= '9'; });
}

}  // namespace

bool is_sober_instance(const ProcessFacts& facts) {
  if (in_app_scope(facts.cgroup)) return true;
  const std::string exe = platform::ascii_lower(facts.executable_name);
  if (exe == "sober" || exe == "sober-bin") return true;
  if (exe != "flatpak" && exe != "bwrap") return false;
  return std::ranges::find(facts.argv, kSoberAppId) != facts.argv.end();
}

ProcessFacts read_process_facts(const fs::path& dir) {
  ProcessFacts facts;
  if (auto cgroup = platform::read_file(dir / "cgroup")) facts.cgroup = std::move(*cgroup);
  std::error_code ec;
  const fs::path exe = fs::read_symlink(dir / "exe", ec);
  if (!ec && !exe.empty()) {
    std::string name = exe.filename().string();
    // The link of a replaced executable reads "<path> (deleted)".
    constexpr std::string_view kDeleted = " (deleted)";
    if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
    facts.executable_name = std::move(name);
  } else if (auto comm = platform::read_file(dir / "comm")) {
    facts.executable_name = std::string(platform::trim(*comm));
  }
  if (auto cmdline = platform::read_file(dir / "cmdline")) {
    std::string_view rest(*cmdline);
    while (!rest.empty()) {
      const auto nul = rest.find('\0');
      facts.argv.emplace_back(rest.substr(0, nul));
      rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    }
  }
  return facts;
}

std::vector<pid_t> find_sober_instances(const fs::path& proc_root) {
  std::vector<pid_t> pids;
  const pid_t self = ::getpid();
  std::error_code ec;
  fs::directory_iterator it(proc_root, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!all_digits(name)) continue;
    pid_t pid = 0;
    const auto [p, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (err != std::errc() || p != name.data() + name.size() || pid <= 0 || pid == self) continue;
    if (is_sober_instance(read_process_facts(it->path()))) pids.push_back(pid);
  }
  return pids;
}

}  // namespace kv::sober
