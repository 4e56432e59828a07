#pragma once

// What is known of the program's kernel module on this machine: the running
// kernel, its headers, the module's source and install script next to the
// program, and the /dev/korvanteth node.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::diagnostics {

// How a distribution installs packages, read from os-release. Anything not
// recognised is treated as Arch, the family the tool started on.
enum class DistroFamily { arch, debian, fedora };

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
  DistroFamily distro = DistroFamily::arch;
  // The program is the portable build (scripts/bundle.sh), which carries no
  // kernel module.
  bool portable_build = false;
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

// The family named by the ID and ID_LIKE lines of an os-release text.
[[nodiscard]] DistroFamily distro_family_from_os_release(std::string_view text);

// The distribution package that carries headers for `release`.
[[nodiscard]] std::string headers_package_for(std::string_view release,
                                              DistroFamily family = DistroFamily::arch);

// The command line that installs `package` and dkms on that family.
[[nodiscard]] std::string headers_install_command(DistroFamily family, std::string_view package);

// The folders searched for the module source, in order: "kmod" in the
// executable's folder, its parent, its grandparent, then the installed
// layout <prefix>/share/korvanteth/kmod for an executable in <prefix>/bin,
// then "kmod" in the working folder. A level without a parent is left out.
[[nodiscard]] std::vector<std::filesystem::path> kmod_source_candidates(
    const std::optional<std::filesystem::path>& executable, const std::optional<std::filesystem::path>& working_dir);

// The portable build puts this file beside its program (bin/korvanteth.portable).
inline constexpr std::string_view kPortableMarker = "korvanteth.portable";

// Whether `executable` (the resolved path of the running program) is the
// portable build's: a regular file kPortableMarker lies beside it. A
// symbolic link to the program (~/.local/bin/korvanteth) does not count, as
// /proc/self/exe names the program itself.
[[nodiscard]] bool is_portable_build(const std::optional<std::filesystem::path>& executable);

// What the audit and the System page say in the portable build when the
// module is not loaded.
inline constexpr std::string_view kPortableKmodText =
    "The kernel module is not part of the portable build: the engine sends its keys through /dev/uinput. To use the "
    "module, build it from Korvanteth's source tree (sudo bash kmod/install_kmod.sh $USER) or install the Debian "
    "package.";

// Never fails: whatever cannot be read reads as absent.
[[nodiscard]] KmodStatus read_kmod_status(const KmodProbe& probe = {});

}  // namespace kv::diagnostics
