// The /proc and /sys readers: the latency audit (libinput's quirks files
// included) and the kernel-module status on a machine tree made from the
// input, and the process reader that decides which processes are Sober's.
// Every text the audit shows must be UTF-8, and the process search must agree
// with the rule applied to the same facts.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "diagnostics/audit.h"
#include "diagnostics/kmod_status.h"
#include "fuzz_input.h"
#include "platform/text.h"
#include "sober/launcher/sober_process.h"

namespace {

namespace fs = std::filesystem;

enum Part : std::size_t {
  kOsRelease,
  kOsReleaseFile,
  kGovernor,
  kQdisc,
  kUsbEntry,
  kInterfaceClass,
  kInterfaceProtocol,
  kEndpoint,
  kInterval,
  kProduct,
  kCgroup,
  kComm,
  kExeLink,
  kCmdline,
  kDesktop,
  kSessionType,
  kQuirksFile,
  kLocalOverrides,
  kPartCount
};

const fs::path& scratch_root() {
  static const fs::path dir = [] {
    // Shared memory when there is some: the tree is rebuilt for every input.
    std::string templ = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm/kv-system-fuzz-XXXXXX" : "/tmp/kv-system-fuzz-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) kv::fuzz::fail("mkdtemp failed");
    return fs::path(templ);
  }();
  return dir;
}

// A single path component made from input text: no '/', never "." or "..".
std::string component(std::string_view text, std::string_view fallback) {
  std::string out;
  for (const char c : text.substr(0, 64)) out.push_back(c == '/' ? '_' : c);
  if (out.empty() || out == "." || out == "..") return std::string(fallback);
  return out;
}

void write(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

void require_utf8(std::string_view what, std::string_view text) {
  if (!kv::platform::is_valid_utf8(text)) kv::fuzz::fail(std::string(what) + " is not UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16384) return 0;
  const auto parts = kv::fuzz::split_parts(kv::fuzz::as_text(data, size), kPartCount);
  const auto has = [&](Part p) { return p < parts.size(); };
  const auto part = [&](Part p) -> std::string_view { return has(p) ? std::string_view(parts[p]) : std::string_view(); };

  const fs::path root = scratch_root() / "root";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root, ec);

  // A part that is absent leaves its file missing; the qdisc file is always
  // there, since without it the audit would ask `tc`.
  if (has(kOsRelease)) write(root / "proc/sys/kernel/osrelease", part(kOsRelease));
  if (has(kOsReleaseFile)) write(root / "etc/os-release", part(kOsReleaseFile));
  // libinput's quirks as the desktop input item reads them.
  if (has(kQuirksFile)) write(root / "usr/share/libinput/50-system-fuzz.quirks", part(kQuirksFile));
  if (has(kLocalOverrides)) write(root / "etc/libinput/local-overrides.quirks", part(kLocalOverrides));
  if (has(kGovernor)) write(root / "sys/devices/system/cpu/cpu0/cpufreq/scaling_governor", part(kGovernor));
  write(root / "proc/sys/net/core/default_qdisc", part(kQdisc));
  if (has(kUsbEntry)) {
    const std::string entry = component(part(kUsbEntry), "1-1:1.0");
    const fs::path dir = root / "sys/bus/usb/devices" / entry;
    write(dir / "bInterfaceClass", part(kInterfaceClass));
    write(dir / "bInterfaceProtocol", part(kInterfaceProtocol));
    if (has(kEndpoint)) write(dir / ("ep_" + component(part(kEndpoint), "81")) / "interval", part(kInterval));
    if (has(kProduct)) {
      const auto colon = entry.find(':');
      const std::string device = colon == std::string::npos ? entry + "-dev" : entry.substr(0, colon);
      write(root / "sys/bus/usb/devices" / device / "product", part(kProduct));
    }
  }

  kv::diagnostics::KmodProbe probe;
  probe.root = root;
  probe.executable = root / "usr/bin/korvanteth";
  probe.working_dir = root;
  kv::diagnostics::AuditInputs inputs;
  inputs.root = root;
  inputs.kmod = kv::diagnostics::read_kmod_status(probe);
  require_utf8("kernel release", inputs.kmod.kernel_release);
  if (has(kDesktop)) inputs.session.current_desktop = kv::platform::utf8_lossy(part(kDesktop));
  if (has(kSessionType)) inputs.session.session_type = kv::platform::utf8_lossy(part(kSessionType));

  const auto items = kv::diagnostics::run_audit(inputs);
  // Nine system checks, then the game focus item.
  if (items.size() != 10) kv::fuzz::fail("audit gave " + std::to_string(items.size()) + " items");
  for (const auto& item : items) {
    require_utf8("audit value", item.value);
    require_utf8("audit detail", item.detail);
    if (item.fix) require_utf8("audit fix", *item.fix);
    const std::string line = kv::diagnostics::format_audit_item(item);
    if (!line.ends_with('\n')) kv::fuzz::fail("audit line without its newline");
  }
  if (auto hz = kv::diagnostics::polling_rate_hz(part(kInterval)); hz && *hz == 0)
    kv::fuzz::fail("polling rate of 0 Hz");

  // One process folder; its pid is not ours, so the search may list it.
  const fs::path proc = root / "proc";
  const fs::path pid_dir = proc / "4242";
  if (has(kCgroup)) write(pid_dir / "cgroup", part(kCgroup));
  if (has(kComm)) write(pid_dir / "comm", part(kComm));
  if (has(kCmdline)) write(pid_dir / "cmdline", part(kCmdline));
  if (has(kExeLink) && !part(kExeLink).empty()) {
    fs::create_directories(pid_dir, ec);
    fs::create_symlink(std::string(part(kExeLink)), pid_dir / "exe", ec);
  }
  const auto facts = kv::sober::read_process_facts(pid_dir);
  const bool sober = kv::sober::is_sober_instance(facts);
  const auto found = kv::sober::find_sober_instances(proc);
  const bool listed = found.size() == 1 && found.front() == 4242;
  if (sober != listed || found.size() > 1) {
    kv::fuzz::fail("process search (" + std::to_string(found.size()) + " found) disagrees with the rule (" +
                   (sober ? "Sober's" : "not Sober's") + ")");
  }
  return 0;
}
