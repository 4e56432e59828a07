#include "sober/launcher/sober_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "sober/launcher/sober_paths.h"

namespace kv::sober {
namespace {

namespace fs = std::filesystem;

// More than any real .flatpak-info; a bigger one is not read.
constexpr off_t kMaxFlatpakInfo = off_t{64} * 1024;

bool all_digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char ch) { return ch >= '0' && ch <= '9'; });
}

// Calls `line_fn` for every line of `text`.
template <typename Fn>
void for_each_line(std::string_view text, Fn&& line_fn) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    line_fn(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
}

// systemd names the scope of a Flatpak app instance
// "app-flatpak-<app id>-<number>.scope".
bool in_app_scope(std::string_view cgroup) {
  const std::string prefix = "app-flatpak-" + std::string(kSoberAppId) + "-";
  bool found = false;
  for_each_line(cgroup, [&](std::string_view line) {
    // hierarchy-id:controllers:path
    const auto colon = line.find(':', line.find(':') + 1);
    if (colon == std::string_view::npos) return;
    std::string_view path = line.substr(colon + 1);
    while (!path.empty()) {
      const auto slash = path.find('/');
      const std::string_view part = path.substr(0, slash);
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
      if (!part.starts_with(prefix) || !part.ends_with(".scope")) continue;
      if (all_digits(part.substr(prefix.size(), part.size() - prefix.size() - 6))) found = true;
    }
  });
  return found;
}

// /proc/<pid>/root/.flatpak-info. Only the last component may not be a link:
// "root" itself is the kernel's link to the process's root. A process of our
// own user could put anything there (a FIFO, a huge file), so the file must
// be regular, is opened without blocking and read within a bound.
std::optional<std::string> read_flatpak_info(const fs::path& dir) {
  const fs::path path = dir / "root" / ".flatpak-info";
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFlatpakInfo) return std::nullopt;
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

// Field 22 (starttime) of /proc/<pid>/stat; the name in field 2 may hold
// spaces and parentheses, so the count starts after its last ')'.
std::optional<std::uint64_t> read_start_time(const fs::path& dir) {
  const auto stat = platform::read_file(dir / "stat");
  if (!stat) return std::nullopt;
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  // After the name come field 3 (state) onwards; starttime is the 20th of those.
  for (int field = 3; field <= 22; ++field) {
    rest = platform::trim(rest);
    const auto space = rest.find(' ');
    const std::string_view value = rest.substr(0, space);
    if (field == 22) return platform::parse_integer<std::uint64_t>(value);
    if (space == std::string_view::npos) return std::nullopt;
    rest = rest.substr(space);
  }
  return std::nullopt;
}

std::optional<pid_t> pid_of_entry(const fs::path& entry) {
  const std::string name = entry.filename().string();
  if (!all_digits(name)) return std::nullopt;
  const auto pid = platform::parse_integer<pid_t>(name);
  if (!pid || *pid <= 0) return std::nullopt;
  return pid;
}

struct ScannedProcess {
  pid_t pid;
  ProcessFacts facts;
};

std::vector<ScannedProcess> scan_processes(const fs::path& proc_root) {
  std::vector<ScannedProcess> out;
  std::error_code ec;
  fs::directory_iterator it(proc_root, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (const auto pid = pid_of_entry(it->path())) out.push_back({*pid, read_process_facts(it->path())});
  }
  return out;
}

}  // namespace

std::string flatpak_info_app_name(std::string_view text) {
  std::string name;
  bool in_application = false;
  bool found = false;  // the first name line counts, an empty one too
  for_each_line(text, [&](std::string_view raw) {
    const std::string_view line = platform::trim(raw);
    if (line.starts_with('[')) {
      in_application = line == "[Application]";
      return;
    }
    if (!in_application || found) return;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || platform::trim(line.substr(0, eq)) != "name") return;
    name = std::string(platform::trim(line.substr(eq + 1)));
    found = true;
  });
  return name;
}

bool is_sober_instance(const ProcessFacts& facts, uid_t owner) {
  if (facts.uid != owner) return false;
  return facts.flatpak_app == kSoberAppId || in_app_scope(facts.cgroup);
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
  if (auto status = platform::read_file(dir / "status")) {
    for_each_line(*status, [&](std::string_view line) {
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) return;
      const std::string_view key = line.substr(0, colon);
      std::string_view value = platform::trim(line.substr(colon + 1));
      value = value.substr(0, value.find_first_of(" \t"));
      if (key == "Uid") facts.uid = platform::parse_integer<uid_t>(value);
      if (key == "PPid") facts.parent = platform::parse_integer<pid_t>(value).value_or(0);
    });
  }
  facts.start_time = read_start_time(dir).value_or(0);
  if (auto info = read_flatpak_info(dir)) facts.flatpak_app = flatpak_info_app_name(*info);
  return facts;
}

std::vector<SoberProcess> find_sober_processes(const fs::path& proc_root, uid_t owner) {
  const pid_t self = ::getpid();
  const auto all = scan_processes(proc_root);
  std::vector<pid_t> parents_of_members;
  for (const auto& p : all) {
    if (is_sober_instance(p.facts, owner)) parents_of_members.push_back(p.facts.parent);
  }
  std::vector<SoberProcess> out;
  for (const auto& p : all) {
    if (p.pid == self) continue;
    // The outer bwrap stays on the host: only its child, the inner bwrap,
    // shows that it is Sober's.
    const bool member = is_sober_instance(p.facts, owner);
    const bool outer_bwrap = !member && p.facts.uid == owner && p.facts.executable_name == "bwrap" &&
                             std::ranges::find(parents_of_members, p.pid) != parents_of_members.end();
    if (member || outer_bwrap) out.push_back({p.pid, p.facts.start_time, outer_bwrap});
  }
  return out;
}

std::vector<pid_t> find_sober_instances(const fs::path& proc_root) {
  std::vector<pid_t> pids;
  for (const auto& p : find_sober_processes(proc_root)) pids.push_back(p.pid);
  return pids;
}

std::vector<SoberProcess> find_process_tree(pid_t root, const fs::path& proc_root) {
  const auto all = scan_processes(proc_root);
  std::multimap<pid_t, const ScannedProcess*> children;
  const ScannedProcess* top = nullptr;
  for (const auto& p : all) {
    children.emplace(p.facts.parent, &p);
    if (p.pid == root) top = &p;
  }
  std::vector<SoberProcess> out;
  if (top == nullptr) return out;
  out.push_back({top->pid, top->facts.start_time});
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto [first, last] = children.equal_range(out[i].pid);
    for (auto it = first; it != last; ++it) out.push_back({it->second->pid, it->second->facts.start_time});
  }
  return out;
}

platform::UniqueFd open_same_process(const SoberProcess& process, const fs::path& proc_root) {
  platform::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, process.pid, 0)));
  if (!pidfd) return pidfd;
  // The pidfd now holds whatever process has this PID; /proc must still show
  // the one we chose, or the PID was reused and it is not ours to touch.
  if (read_start_time(proc_root / std::to_string(process.pid)) != process.start_time) {
    errno = ESRCH;
    return {};
  }
  return pidfd;
}

int send_signal(const platform::UniqueFd& pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0));
}

int signal_same_process(const SoberProcess& process, int sig, const fs::path& proc_root) {
  const auto pidfd = open_same_process(process, proc_root);
  if (!pidfd) return -1;
  return send_signal(pidfd, sig);
}

}  // namespace kv::sober
