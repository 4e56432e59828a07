#pragma once

// Which processes are Sober's own, and signalling them without ever hitting
// a process that merely took over a PID.
//
// What a running Sober instance really is: `flatpak run` turns into the
// outer bwrap (its command line names no app id), which starts an inner bwrap
// inside new namespaces, which starts the app and its children. Every process
// inside the sandbox sees the file /.flatpak-info, whose [Application] name is
// the app id; where systemd runs a user session they also sit in the scope
// "app-flatpak-<app id>-<number>.scope". The outer bwrap is neither: it is
// known as the bwrap parent of a process that is.
//
// Only processes of the caller's own user count, root included: flatpak's own
// `ps` and `kill` see only the caller's instances too, and a root Korvanteth
// must never end another user's programs. Merely mentioning the app id (an
// editor on Sober's config.json, `flatpak update org.vinegarhq.Sober`) or
// being named "sober" outside a sandbox does not make a process Sober's.

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace kv::sober {

// What /proc tells about one process; the rule works on these.
struct ProcessFacts {
  std::string cgroup;            // /proc/<pid>/cgroup, whole
  std::string executable_name;   // file name of /proc/<pid>/exe, else comm
  std::optional<uid_t> uid;      // real user ID from /proc/<pid>/status
  pid_t parent = 0;              // PPid from /proc/<pid>/status
  std::uint64_t start_time = 0;  // field 22 of /proc/<pid>/stat: with the PID, the process's identity
  // [Application] name= of /proc/<pid>/root/.flatpak-info, when the process
  // lives in a Flatpak sandbox we may look into.
  std::string flatpak_app;
};

// Whether the process runs inside Sober's sandbox (or its systemd scope) and
// belongs to `owner`.
[[nodiscard]] bool is_sober_instance(const ProcessFacts& facts, uid_t owner = ::getuid());

// Reads the facts of /proc/<pid> (missing parts stay empty).
[[nodiscard]] ProcessFacts read_process_facts(const std::filesystem::path& proc_pid_dir);

// The app id that the text of a .flatpak-info names in its [Application]
// section (its first "name=<id>" there); empty when it names none.
[[nodiscard]] std::string flatpak_info_app_name(std::string_view text);

struct SoberProcess {
  pid_t pid = 0;
  std::uint64_t start_time = 0;
  // The outer bwrap, outside the sandbox: it ends when the sandbox does.
  bool outer_bwrap = false;
  bool operator==(const SoberProcess&) const = default;
};

// Every process under `proc_root` that is Sober's own (those of
// is_sober_instance and the outer bwrap of each instance), in directory
// order, never the calling process.
[[nodiscard]] std::vector<SoberProcess> find_sober_processes(const std::filesystem::path& proc_root = "/proc",
                                                             uid_t owner = ::getuid());

// The PIDs of find_sober_processes.
[[nodiscard]] std::vector<pid_t> find_sober_instances(const std::filesystem::path& proc_root = "/proc");

// `root` and every process below it (by parent links), outermost first.
[[nodiscard]] std::vector<SoberProcess> find_process_tree(pid_t root, const std::filesystem::path& proc_root = "/proc");

// A pidfd of the process, only while /proc still shows the same process
// (same start time) under that PID: a PID that was reused is never reached.
// Invalid, with errno set, otherwise.
[[nodiscard]] platform::UniqueFd open_same_process(const SoberProcess& process,
                                                   const std::filesystem::path& proc_root = "/proc");

// pidfd_send_signal(2): 0, or -1 with errno like kill(2).
int send_signal(const platform::UniqueFd& pidfd, int sig);

// open_same_process, then send_signal.
int signal_same_process(const SoberProcess& process, int sig, const std::filesystem::path& proc_root = "/proc");

// Sends `sig` to a process; returns 0 or -1 with errno like kill(2).
using SignalSender = std::function<int(pid_t pid, int sig)>;

struct KillOptions {
  std::filesystem::path proc_root = "/proc";
  SignalSender send = nullptr;  // null: signal_same_process
};

}  // namespace kv::sober
