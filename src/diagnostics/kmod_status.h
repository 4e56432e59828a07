#pragma once

// What is known of the program's kernel module on this machine: the running
// kernel, its headers, the module's source and install script next to the
// program, and the /dev/korvanteth node.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::diag {

struct KmodStatus {
  std::string kernel_release;
  std::string headers_package;
  std::optional<std::filesystem::path> install_script;
  std::optional<std::filesystem::path> source_dir;
  bool headers_present = false;
  bool dkms_present = false;
  bool device_present = false;
  bool device_rw = false;
  bool pkexec_present = false;
};

// Where the status is read from. The defaults describe this machine and this
// process; tests point them at a temporary tree.
struct KmodProbe {
  std::filesystem::path root = "/";
  // The running program; by default the target of <root>/proc/self/exe.
  std::optional<std::filesystem::path> executable;
  // By default the current working folder.
  std::optional<std::filesystem::path> working_dir;
};

// The distribution package that carries headers for `release`.
[[nodiscard]] std::string headers_package_for(std::string_view release);

// The folders searched for the module source, in order: "kmod" in the
// executable's folder, its parent, its grandparent, then in the working
// folder. A level without a parent is left out.
[[nodiscard]] std::vector<std::filesystem::path> kmod_source_candidates(
    const std::optional<std::filesystem::path>& executable, const std::optional<std::filesystem::path>& working_dir);

// Never fails: whatever cannot be read reads as absent.
[[nodiscard]] KmodStatus read_kmod_status(const KmodProbe& probe = {});

}  // namespace kv::diag
