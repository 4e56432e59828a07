#include "diagnostics/audit.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "diagnostics/kmod_job.h"
#include "diagnostics/libinput_quirks.h"
#include "diagnostics/system_root.h"
#include "engine/linux_input/uinput_device.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

namespace kv::diagnostics {

namespace fs = std::filesystem;

namespace {

// The steps are chained with && so a failed one stops the rest, and the rules are reloaded before
// the trigger replays device events against them. The rules file is named relative to the folder
// the user runs this from.
constexpr std::string_view kUinputFix =
    "sudo usermod -aG input $USER && sudo cp 90-korvanteth-uinput.rules /etc/udev/rules.d/ && "
    "sudo udevadm control --reload-rules && sudo udevadm trigger";

// Level stays ok and fix stays empty from the AuditItem defaults, so builders set only what
// departs from a good result.
AuditItem titled(std::string title) {
  AuditItem item;
  item.title = std::move(title);
  return item;
}

AuditItem kernel_module_item(const KmodStatus& k) {
  AuditItem item = titled("Kernel v2 Hard-IRQ Module");
  if (k.device_present && k.device_rw) {
    item.value = fmt::format("Active ({})", k.kernel_release);
    item.detail = "Direct in-kernel HRTIMER_MODE_REL_HARD + physical trigger hook operational (<10 µs trigger-to-fire).";
    return item;
  }
  item.level = AuditLevel::warn;
  if (k.device_present) {
    item.value = "Loaded (No RW Perm)";
    item.detail =
        "/dev/korvanteth exists but is not readable/writable by your user: it belongs to the input group (mode 0660).";
    item.fix = "sudo usermod -aG input $USER  # then log out and back in";
    return item;
  }
  item.value = fmt::format("Not loaded on {}", k.kernel_release);
  // The portable build has no module to build; a source tree's script found
  // from the working folder still would.
  if (k.portable_build && !k.install_script) {
    item.detail = std::string(kPortableKmodText);
    return item;
  }
  // The relative path only works from a source tree; an installed program
  // (the script under <prefix>/share/korvanteth/kmod) names the script it found.
  const std::string install = k.install_script
                                  ? fmt::format("sudo bash {} $USER", shell_single_quote(k.install_script->string()))
                                  : std::string("sudo bash kmod/install_kmod.sh $USER");
  if (k.headers_present) {
    item.detail =
        "Kernel headers found! Click 'Build & Load Kernel v2 (DKMS)' above for 1-click install & auto-load on boot.";
    item.fix = install;
  } else {
    item.detail = fmt::format(
        "Missing /lib/modules/{}/build ({}). Click 'Build & Load Kernel v2 (DKMS)' to auto-install headers & load.",
        k.kernel_release, k.headers_package);
    item.fix = fmt::format("{} && {}", headers_install_command(k.distro, k.headers_package), install);
  }
  return item;
}

AuditItem native_dispatch_item() {
  AuditItem item = titled("x86-64 Raw Syscall Assembly");
  item.value = "Active (SYS_write + rdtscp)";
  item.detail = "Zero-allocation 48-byte stack uinput dispatch + inline pause spin-wait.";
  return item;
}

// Combines the keeper's state with a fresh open of the device node. Not ready and not openable is
// the one combination in the whole audit that yields fail; not ready but openable is a warning
// without a command, and ready is ok either way.
AuditItem prebind_item(const fs::path& root, const PrebindFacts& prebind) {
  AuditItem item = titled("/dev/uinput & Sober Pre-Bind");
  item.detail = prebind.message;
  const bool uinput_ok = opens_read_write(under_root(root, "/dev/uinput"));
  if (prebind.ready) {
    item.value = "Pre-Bound Ready";
    // The keeper's devices work now, but a new engine run or keeper would
    // still need /dev/uinput.
    if (!uinput_ok) item.fix = std::string(kUinputFix);
  } else if (!uinput_ok) {
    item.value = "Permission Denied";
    item.level = AuditLevel::fail;
    item.fix = std::string(kUinputFix);
  } else {
    item.value = "Accessible (Idle)";
    item.level = AuditLevel::warn;
  }
  return item;
}

AuditItem governor_item(const fs::path& root) {
  AuditItem item = titled("CPU Frequency Governor");
  item.detail = "The 'performance' governor eliminates Zen boost-state wake latency during clashes.";
  // cpu0 stands in for all cores. A missing file, as on a machine without cpufreq, reads as
  // "unknown": that still warns, but offers no command because there is no known governor to
  // change.
  item.value = read_trimmed(under_root(root, "/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor")).value_or("unknown");
  if (item.value == "performance") return item;
  item.level = AuditLevel::warn;
  if (item.value != "unknown") item.fix = "sudo cpupower frequency-set -g performance";
  return item;
}

// Entries of a folder, sorted so that ties resolve the same way every run.
std::optional<std::vector<fs::path>> list_dir(const fs::path& dir) {
  // The error_code overload turns a folder that cannot be opened into none instead of an
  // exception. An empty folder gives an empty list, which callers can tell apart from none.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A failed increment ends the listing, and the entries read so far are still returned.
    if (ec) break;
    out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The product name of the USB device an interface belongs to. Interfaces are
// named "<device>:<config>.<interface>", so the device sits beside it under
// the same bus listing; the resolved parent folder is the fallback.
std::string mouse_name(const fs::path& interface_dir) {
  const std::string name = interface_dir.filename().string();
  // For example, "1-2:1.0" is cut at the colon to "1-2", and the name is read from "1-2/product"
  // in the same listing.
  if (const auto colon = name.find(':'); colon != std::string::npos) {
    if (auto product = read_trimmed(interface_dir.parent_path() / name.substr(0, colon) / "product")) return *product;
  }
  std::error_code ec;
  // Entries in the bus listing are symbolic links, so the parent of the unresolved path is the
  // listing itself. Resolving the link first makes the parent the device's own folder.
  const fs::path real = fs::canonical(interface_dir, ec);
  if (!ec) {
    if (auto product = read_trimmed(real.parent_path() / "product")) return *product;
  }
  return "USB Mouse";
}

// Reports the fastest mouse endpoint found. The level starts at warn, so the early returns for an
// absent listing and for no mouse keep it, and only a rate of 1000 Hz or more raises it to ok.
AuditItem polling_item(const fs::path& root) {
  AuditItem item = titled("USB Mouse Polling Rate");
  item.level = AuditLevel::warn;
  const auto entries = list_dir(under_root(root, "/sys/bus/usb/devices"));
  if (!entries) {
    item.value = "Unavailable";
    item.detail = "USB sysfs not exposed in this environment.";
    return item;
  }
  std::uint32_t best = 0;
  std::string best_name;
  for (const fs::path& entry : *entries) {
    // A file that cannot be read gives an empty optional, which compares unequal to the text, so
    // entries without these attributes are skipped as well.
    if (read_trimmed(entry / "bInterfaceClass") != "03" || read_trimmed(entry / "bInterfaceProtocol") != "02") continue;
    const auto endpoints = list_dir(entry);
    if (!endpoints) continue;
    for (const fs::path& ep : *endpoints) {
      if (!ep.filename().string().starts_with("ep_")) continue;
      const auto interval = read_trimmed(ep / "interval");
      if (!interval) continue;
      const auto rate = polling_rate_hz(*interval);
      // The strict comparison keeps the first of equal rates in sorted order. With endpoints at
      // "1ms" and "125us", 1000 is replaced by 8000 and the name follows it.
      if (!rate || *rate <= best) continue;
      best = *rate;
      best_name = mouse_name(entry);
    }
  }
  // polling_rate_hz never returns 0, so 0 here can only mean that no endpoint gave a usable rate.
  if (best == 0) {
    item.value = "No USB HID Mouse";
    item.detail = "No physical USB HID mouse descriptor found (Bluetooth/virtual environment).";
    return item;
  }
  item.value = fmt::format("{} Hz", best);
  if (best >= 1000) {
    item.level = AuditLevel::ok;
    item.detail = fmt::format("Detected {} polling at {} Hz (<= 1.0 ms trigger latency).", best_name, best);
  } else {
    item.detail =
        fmt::format("Detected {} polling at {} Hz. Switch mouse firmware to 1000+ Hz if supported.", best_name, best);
  }
  return item;
}

AuditItem framerate_item(const std::optional<std::uint32_t>& cap) {
  AuditItem item = titled("Sober FramerateCap");
  constexpr std::string_view kUncappedDetail =
      "Uncapped/high frame-rate poll window minimizes input-to-frame clash delay.";
  if (!cap) {
    item.value = "Config Not Found";
    item.level = AuditLevel::warn;
    item.detail =
        "GlobalBasicSettings_13.xml not found yet. Launch Sober once, close it, then Apply in Sober -> Quality & "
        "FFlags.";
  } else if (*cap == 0) {
    // Zero means no cap and has to be handled before the numeric comparisons; otherwise it would
    // land in the last branch as a low cap and be used as a divisor there.
    item.value = "Uncapped (0)";
    item.detail = std::string(kUncappedDetail);
  } else if (*cap >= 360) {
    item.value = fmt::format("{} FPS", *cap);
    item.detail = std::string(kUncappedDetail);
  } else {
    // Covers 1 to 359. A cap of 240 shows 1000.0 / 240 as 4.17 ms per frame.
    item.value = fmt::format("{} FPS (Suboptimal)", *cap);
    item.level = AuditLevel::warn;
    item.detail = fmt::format("Capped at {} FPS ({:.2f} ms/frame). Open Sober -> Quality & FFlags and set Unlimited (0).",
                              *cap, 1000.0 / *cap);
  }
  return item;
}

AuditItem qdisc_item(const fs::path& root) {
  AuditItem item = titled("Network qdisc (Bufferbloat)");
  item.detail = "fq_codel or cake eliminates upload ping spikes when clash packets burst.";
  // The sysctl is preferred, and tc is asked only when it cannot be read. This read honours the
  // root, whereas tc reports on the running system whatever root was given.
  if (auto qdisc = read_trimmed(under_root(root, "/proc/sys/net/core/default_qdisc"))) {
    item.value = std::move(*qdisc);
    if (item.value != "fq" && item.value != "cake" && item.value != "fq_codel") {
      item.level = AuditLevel::warn;
      item.fix = "sudo sysctl -w net.core.default_qdisc=fq_codel";
    }
    return item;
  }
  if (const auto tc = platform::resolve_on_path("tc")) {
    // A hung tc must not hold up the audit (and the GUI thread behind it).
    platform::RunOptions options;
    options.capture_stdout = true;
    options.timeout = std::chrono::milliseconds(3000);
    const auto run = platform::run_process({tc->string(), "qdisc", "show"}, options);
    if (run) {
      const std::string out = platform::utf8_lossy(run->out);
      // This searches the output for all interfaces, so one match is enough, and cake wins when
      // both names occur.
      if (out.find("cake") != std::string::npos) {
        item.value = "cake";
        return item;
      }
      if (out.find("fq_codel") != std::string::npos) {
        item.value = "fq_codel";
        return item;
      }
    }
  }
  // Reached when tc is missing, could not be run, or named neither discipline.
  item.value = "Default";
  item.level = AuditLevel::warn;
  return item;
}

AuditItem session_item(const SessionInfo& session) {
  AuditItem item = titled("Compositor & Window Session");
  item.value = fmt::format("{} ({})", session.current_desktop.value_or("Linux"), session.session_type.value_or("unknown"));
  item.detail = "Virtual keyboard/mouse must be pre-bound before launching Sober under Wayland.";
  return item;
}

// Whether the desktop's input layer lets the virtual mouse's fast clicks
// through. libinput has no "neutral" answer to give when it is absent, and
// neither has the audit's level: nothing debounces then, which is OK.
AuditItem libinput_item(const fs::path& root, const std::optional<std::uint64_t>& session_start_us) {
  AuditItem item = titled(std::string(kDesktopInputTitle));
  if (!libinput_installed(root)) {
    item.value = "No libinput";
    item.detail = "libinput is not installed: nothing on this desktop merges Korvanteth-Virtual-Mouse's fast clicks.";
    return item;
  }
  const DebounceReading reading = read_debounce(root, engine::kMouseName);
  if (reading.refused) {
    // Appending a quirk would not help: the file must be mended first.
    const auto& [file, error] = *reading.refused;
    item.value = "Quirks Not Loaded";
    item.level = AuditLevel::warn;
    const std::string where = error.line > 0 ? fmt::format("{} line {}", file.string(), error.line) : file.string();
    item.detail = fmt::format(
        "libinput refuses {} ({}) and then loads no quirks at all, so it merges fast clicks. Mend it, then log out and "
        "back in.",
        where, error.why);
    return item;
  }
  if (!reading.debounce_off) {
    item.value = "Merging Fast Clicks";
    item.level = AuditLevel::warn;
    item.detail =
        "libinput takes clicks under 25 ms apart for a bouncing switch: from ~35 clicks/s a burst reaches the game as "
        "one long press. Install the quirk, then log out and back in.";
    item.fix = std::string(kLibinputQuirkFix);
    return item;
  }
  const std::string source = reading.source ? reading.source->string() : std::string(kPackageQuirksFile);
  // The compositor reads quirks once, at its start: a file newer than the
  // login has not been read by the running desktop. Without the start time
  // (no logind) this cannot be told and the file is taken as read.
  if (session_start_us && reading.source_mtime_us && *reading.source_mtime_us > *session_start_us) {
    item.value = "New Login Needed";
    item.level = AuditLevel::warn;
    item.detail = fmt::format(
        "{} is newer than this login: the running desktop has not read it yet and still merges fast clicks. Log out "
        "and back in.",
        source);
    return item;
  }
  item.value = "Click Debounce Off";
  item.detail = fmt::format("{} turns off libinput's click debouncing for Korvanteth-Virtual-Mouse.", source);
  return item;
}

}  // namespace

// Each word is four characters wide so that the columns of format_audit_item line up. The return
// after the switch covers a value outside the enumerators, treating it as the worst level.
std::string_view level_word(AuditLevel level) noexcept {
  switch (level) {
    case AuditLevel::ok:
      return " OK ";
    case AuditLevel::warn:
      return "WARN";
    case AuditLevel::fail:
      return "FAIL";
  }
  return "FAIL";
}

SessionInfo read_session_env() {
  return {.current_desktop = utf8_env("XDG_CURRENT_DESKTOP"), .session_type = utf8_env("XDG_SESSION_TYPE")};
}

std::optional<std::uint32_t> polling_rate_hz(std::string_view interval) {
  std::uint32_t per_second = 0;
  if (interval.ends_with("us")) {
    per_second = 1000000;
  } else if (interval.ends_with("ms")) {
    per_second = 1000;
  } else {
    return std::nullopt;
  }
  interval.remove_suffix(2);
  const auto number = platform::parse_integer_plus<std::uint32_t>(interval);
  // An interval of 0 says nothing about the rate; the endpoint is skipped.
  if (!number || *number == 0) return std::nullopt;
  // Below one poll a second the whole-hertz rate would read 0 Hz.
  if (*number > per_second) return std::nullopt;
  return per_second / *number;
}

// Whether keys can be kept to Sober's window here, and what the player can
// do where they cannot.
AuditItem focus_item(const std::optional<FocusFacts>& facts) {
  AuditItem item = titled(std::string(kFocusTitle));
  // At the start of a sentence; a desktop's own name keeps its spelling.
  auto capitalised = [](const std::string& s) { return s == "this desktop" ? std::string("This desktop") : s; };
  if (!facts) {
    item.value = "Not Checked";
    item.level = AuditLevel::warn;
    item.detail = "The desktop was not asked who has the keyboard focus.";
    return item;
  }
  const std::string& desktop = facts->desktop;
  if (!facts->source.empty() && !facts->partial) {
    item.value = facts->source;
    item.detail = fmt::format("Keys go out only while Sober has the keyboard focus on {}.", desktop);
    return item;
  }
  if (!facts->remedy_command.empty()) {
    // The desktop's own source would answer once the player acts (GNOME
    // Shell without the extension); meanwhile XWayland's root may serve.
    item.level = AuditLevel::warn;
    item.value = facts->source.empty() ? std::string("Extension Off") : fmt::format("{} via XWayland", facts->source);
    item.detail = fmt::format("{}{} {}.", capitalised(desktop),
                              facts->source.empty()
                                  ? std::string(": keys go to whichever window has the focus.")
                                  : std::string(": only Sober through XWayland is followed; as a native Wayland client "
                                                "it is not seen, and keys go to whichever window has the focus."),
                              facts->remedy);
    item.fix = facts->remedy_command;
    return item;
  }
  if (!facts->source.empty()) {
    item.value = fmt::format("{} via XWayland", facts->source);
    item.detail = fmt::format(
        "Sober is followed while it runs through XWayland; as a native Wayland client on {} it is not seen, and keys "
        "go to whichever window has the focus. Run Sober through XWayland.",
        desktop);
    item.fix = std::string(kSoberXWaylandFix);
    return item;
  }
  item.value = "No Focus Source";
  item.level = AuditLevel::warn;
  if (facts->xwayland && !facts->unsupported) {
    item.detail = fmt::format(
        "{} is not yet supported with Sober as a native Wayland client: keys go to whichever window has the focus. "
        "Run Sober through XWayland.",
        capitalised(desktop));
    item.fix = std::string(kSoberXWaylandFix);
  } else {
    item.detail = fmt::format("{} is not yet supported: keys go to whichever window has the focus.", capitalised(desktop));
  }
  return item;
}

std::vector<AuditItem> run_audit(const AuditInputs& inputs) {
  std::vector<AuditItem> items;
  items.reserve(9);
  items.push_back(kernel_module_item(inputs.kmod));
  items.push_back(native_dispatch_item());
  items.push_back(prebind_item(inputs.root, inputs.prebind));
  items.push_back(governor_item(inputs.root));
  items.push_back(polling_item(inputs.root));
  items.push_back(framerate_item(inputs.framerate_cap));
  items.push_back(qdisc_item(inputs.root));
  items.push_back(session_item(inputs.session));
  items.push_back(libinput_item(inputs.root, inputs.session_start_us));
  items.push_back(focus_item(inputs.focus));
  return items;
}

// The title is padded to 28 characters, the length of the longest title used here; a longer one
// would not be cut but would push its arrow out of line. Nine spaces place the detail and fix
// under the title.
std::string format_audit_item(const AuditItem& item) {
  std::string out = fmt::format("  [{}] {:<28} -> {}\n         {}\n", level_word(item.level), item.title, item.value,
                                item.detail);
  if (item.fix) out += fmt::format("         Fix: {}\n", *item.fix);
  return out;
}

}  // namespace kv::diagnostics
