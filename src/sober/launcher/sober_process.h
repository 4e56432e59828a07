#pragma once

// Which processes are Sober's own. A process counts when it runs in the
// app's Flatpak scope, when its executable is Sober's binary, or when its
// executable is flatpak or bwrap and the app id is one of its arguments.
// Merely mentioning the app id (an editor on Sober's config.json, a tail -f
// of its log, a file manager on its folder) does not make a process Sober's.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::sober {

// What /proc tells about one process; the rule works on these.
struct ProcessFacts {
  std::string cgroup;           // /proc/<pid>/cgroup, whole
  std::string executable_name;  // file name of /proc/<pid>/exe, else comm
  std::vector<std::string> argv;  // /proc/<pid>/cmdline split at NULs
};

[[nodiscard]] bool is_sober_instance(const ProcessFacts& facts);

// Reads the facts of /proc/<pid> under `proc_root` (missing parts stay empty).
[[nodiscard]] ProcessFacts read_process_facts(const std::filesystem::path& proc_pid_dir);

// Every process under `proc_root` that is Sober's own, in directory order,
// never the calling process.
[[nodiscard]] std::vector<pid_t> find_sober_instances(const std::filesystem::path& proc_root = "/proc");

// Sends `sig` to a process; returns 0 or -1 with errno like kill(2).
using SignalSender = std::function<int(pid_t pid, int sig)>;

struct KillOptions {
  std::filesystem::path proc_root = "/proc";
  SignalSender send = nullptr;  // null: kill(2)
};

}  // namespace kv::sober
