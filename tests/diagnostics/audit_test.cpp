#include "diagnostics/audit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <tuple>

#include "diagnostics/diagnostics.h"
#include "diagnostics/libinput_quirks.h"
#include "platform/process.h"
#include "support/fake_program.h"
#include "support/temp_dir.h"

// Options are spelled with designated initializers; the rest keep their
// defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kv::diagnostics {
namespace {

using kv::test::ScopedEnv;
using kv::test::TempDir;

// Expected whenever /dev/uinput can't be opened, whether or not the pre-bind is ready. $USER stays
// literal here; the shell expands it when the user pastes the command.
constexpr const char* kUinputFix =
    "sudo usermod -aG input $USER && sudo cp 90-korvanteth-uinput.rules /etc/udev/rules.d/ && sudo udevadm control "
    "--reload-rules && sudo udevadm trigger";
// Shared by the rows for cap 0 and cap 360. The boundary lies between 359, which warns, and 360,
// which is ok. Below it the detail gives the frame time instead, rounded to two decimals: 1000 /
// 240 = 4.17 ms and 1000 / 359 = 2.79 ms.
constexpr const char* kUncapped = "Uncapped/high frame-rate poll window minimizes input-to-frame clash delay.";
// The same text is expected for good and bad disciplines, so only value, level and fix tell the
// rows apart. A discipline read from /proc that is neither fq_codel nor cake gets the sysctl fix;
// the "Default" result, used when /proc has no answer and tc names neither, gets a warning without
// one.
constexpr const char* kQdiscDetail = "fq_codel or cake eliminates upload ping spikes when clash packets burst.";
// Used for every governor outcome, including a missing file. Only "performance" is ok; "powersave"
// warns with a fix, and "unknown" warns without one.
constexpr const char* kGovernorDetail =
    "The 'performance' governor eliminates Zen boost-state wake latency during clashes.";

namespace fs = std::filesystem;
using kv::test::read_text;

constexpr const char* kGenericMouseQuirks =
    "# libinput's own, trimmed\n[Logitech M-BJ58 Optical Mouse]\nMatchName=Logitech USB-PS/2 M-BJ58\n"
    "AttrResolutionHint=1000\n";
constexpr const char* kDebounceWarnDetail =
    "libinput takes clicks under 25 ms apart for a bouncing switch: from ~35 clicks/s a burst reaches the game as one "
    "long press. Install the quirk, then log out and back in.";
constexpr const char* kNoLibinputDetail =
    "libinput is not installed: nothing on this desktop merges Korvanteth-Virtual-Mouse's fast clicks.";

// One audit over a fake machine: `tree` is the root, bin/ under it is the
// whole PATH.
struct FakeMachine {
  TempDir tree;
  DiagnosticsSources sources;
  FakeMachine() {
    tree.dir("bin");
    sources.probe = {
        .root = tree.path(), .executable = tree.path("opt/korvanteth/bin/korvanteth"), .working_dir = tree.path("cwd")};
    sources.prebind = [] { return PrebindFacts{}; };
    sources.session = [] { return SessionInfo{}; };
  }
  // A USB HID interface; protocol "02" is a mouse.
  void usb_interface(const std::string& name, const std::string& protocol, const std::string& interval,
                     const std::string& ep = "ep_81") const {
    const std::string base = "sys/bus/usb/devices/" + name + "/";
    tree.file(base + "bInterfaceClass", "03\n");
    tree.file(base + "bInterfaceProtocol", protocol + "\n");
    tree.file(base + ep + "/interval", interval + "\n");
  }
  // libinput with its own files in its data folder.
  void libinput() const { tree.file("usr/share/libinput/10-generic-mouse.quirks", kGenericMouseQuirks); }
  // The quirks file the package ships, in libinput's data folder.
  void package_quirk() const {
    tree.file("usr/share/libinput/90-korvanteth.quirks",
              read_text(fs::path(KV_SOURCE_DIR) / "packaging/90-korvanteth.quirks"));
  }
  void local_overrides(std::string_view text) const { tree.file("etc/libinput/local-overrides.quirks", text); }
  void session_started(std::int64_t offset_from_now_s) {
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const auto start = static_cast<std::uint64_t>(now + offset_from_now_s * 1'000'000);
    sources.session_start = [start] { return std::optional<std::uint64_t>(start); };
  }
  void fake_tc(const std::string& fixture, int status = 0) const {
    kv::test::write_script(tree.path("bin/tc"), "[ \"$1 $2\" = \"qdisc show\" ] || exit 9\n/bin/cat '" +
                                                    std::string(KV_FIXTURES_DIR) + "/diagnostics/" + fixture +
                                                    "'\nexit " + std::to_string(status) + "\n");
  }
};

struct AuditCase {
  const char* name;
  std::size_t index;  // which of the audit's items
  // Runs on a new machine before the refresh, so rows can't affect one another through the tree.
  std::function<void(FakeMachine&)> arrange;
  std::string value;
  AuditLevel level;
  std::string detail;
  // Empty means the item must offer no fix at all; it does not mean that the fix goes unchecked.
  std::optional<std::string> fix;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// the struct. Without it a failing row would be printed as a dump of raw bytes.
void PrintTo(const AuditCase& c, std::ostream* os) { *os << c.name; }

class AuditTable : public ::testing::TestWithParam<AuditCase> {};

TEST_P(AuditTable, ItemReadsAsExpected) {
  const AuditCase& c = GetParam();
  FakeMachine m;
  c.arrange(m);
  ScopedEnv path("PATH", m.tree.path("bin").string());
  Diagnostics d;
  refresh_diagnostics(d, m.sources);
  ASSERT_EQ(d.audit.size(), 10u);
  const AuditItem& item = d.audit[c.index];
  EXPECT_EQ(item.value, c.value);
  EXPECT_EQ(item.level, c.level);
  EXPECT_EQ(item.detail, c.detail);
  // "{root}" in an expected fix stands for the fake machine's root folder.
  std::optional<std::string> fix = c.fix;
  if (fix) {
    if (const auto at = fix->find("{root}"); at != std::string::npos) fix->replace(at, 6, m.tree.path().string());
  }
  EXPECT_EQ(item.fix, fix);
}

// The newline mimics the kernel's own file. Expected values hold the release without it, so these
// rows also prove that it is trimmed.
void release(FakeMachine& m, const std::string& r) { m.tree.file("proc/sys/kernel/osrelease", r + "\n"); }

// Item 9 read as merging the clicks, with the quirk's fix; or as turned off
// by the quirk in `file`.
AuditCase merging(const char* name, std::function<void(FakeMachine&)> arrange) {
  return {name, 8, std::move(arrange), "Merging Fast Clicks", AuditLevel::warn, kDebounceWarnDetail,
          std::string(kLibinputQuirkFix)};
}
AuditCase debounce_off(const char* name, std::string_view file, std::function<void(FakeMachine&)> arrange) {
  return {name,
          8,
          std::move(arrange),
          "Click Debounce Off",
          AuditLevel::ok,
          std::string(file) + " turns off libinput's click debouncing for Korvanteth-Virtual-Mouse.",
          std::nullopt};
}

const AuditCase kCases[] = {
    // Item 1: kernel module.
    {"KmodActive", 0,
     [](FakeMachine& m) {
       release(m, "6.9.3-zen1-1-zen");
       // An ordinary file is enough, because it can be opened for reading and writing; no real
       // device is involved.
       m.tree.file("dev/korvanteth");
     },
     "Active (6.9.3-zen1-1-zen)", AuditLevel::ok,
     "Direct in-kernel HRTIMER_MODE_REL_HARD + physical trigger hook operational (<10 µs trigger-to-fire).",
     std::nullopt},
    {"KmodLoadedNoPermission", 0,
     [](FakeMachine& m) {
       release(m, "6.9.3-zen1-1-zen");
       // A directory can't be opened for writing, not even by root, so this row holds whichever
       // account runs the tests. Removing permission bits would not stop root.
       m.tree.dir("dev/korvanteth");  // exists, cannot be opened read-write
     },
     "Loaded (No RW Perm)", AuditLevel::warn,
     "/dev/korvanteth exists but is not readable/writable by your user: it belongs to the input group (mode 0660).",
     "sudo usermod -aG input $USER  # then log out and back in"},
    {"KmodAbsentWithHeaders", 0,
     [](FakeMachine& m) {
       release(m, "6.9.3-zen1-1-zen");
       // Headers count as present when the build folder for exactly the running release exists.
       m.tree.dir("lib/modules/6.9.3-zen1-1-zen/build");
     },
     "Not loaded on 6.9.3-zen1-1-zen", AuditLevel::warn,
     "Kernel headers found! Click 'Build & Load Kernel v2 (DKMS)' above for 1-click install & auto-load on boot.",
     "sudo bash kmod/install_kmod.sh $USER"},
    {"KmodAbsentWithoutHeaders", 0,
     [](FakeMachine& m) {
       // The release ends in "lts", which gives the package linux-lts-headers. With no os-release
       // in the tree, the pacman command is what is expected.
       release(m, "6.6.30-1-lts");
       m.tree.dir("lib/modules/6.9.3-zen1-1-zen/build");  // headers of another kernel
     },
     "Not loaded on 6.6.30-1-lts", AuditLevel::warn,
     "Missing /lib/modules/6.6.30-1-lts/build (linux-lts-headers). Click 'Build & Load Kernel v2 (DKMS)' to "
     "auto-install headers & load.",
     "sudo pacman -S --needed linux-lts-headers dkms && sudo bash kmod/install_kmod.sh $USER"},
    {"KmodAbsentWithoutHeadersOnDebian", 0,
     [](FakeMachine& m) {
       release(m, "6.1.0-21-amd64");
       // ID=debian switches the fix to apt-get, and the package carries the full release:
       // linux-headers-6.1.0-21-amd64.
       m.tree.file("etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
     },
     "Not loaded on 6.1.0-21-amd64", AuditLevel::warn,
     "Missing /lib/modules/6.1.0-21-amd64/build (linux-headers-6.1.0-21-amd64). Click 'Build & Load Kernel v2 "
     "(DKMS)' to auto-install headers & load.",
     "sudo apt-get install -y linux-headers-6.1.0-21-amd64 dkms && sudo bash kmod/install_kmod.sh $USER"},
    {"KmodAbsentWithoutHeadersOnFedora", 0,
     [](FakeMachine& m) {
       release(m, "6.9.4-200.fc40.x86_64");
       m.tree.file("etc/os-release", "NAME=\"Fedora Linux\"\nID=fedora\n");
     },
     "Not loaded on 6.9.4-200.fc40.x86_64", AuditLevel::warn,
     "Missing /lib/modules/6.9.4-200.fc40.x86_64/build (kernel-devel-6.9.4-200.fc40.x86_64). Click 'Build & Load "
     "Kernel v2 (DKMS)' to auto-install headers & load.",
     "sudo dnf install -y kernel-devel-6.9.4-200.fc40.x86_64 dkms && sudo bash kmod/install_kmod.sh $USER"},
    {"KmodAbsentWithoutHeadersOnArchFamily", 0,
     [](FakeMachine& m) {
       release(m, "6.10.2-2-cachyos");
       // An ID other than arch itself, with ID_LIKE=arch, must still give the pacman command. The
       // package follows the release's last part: 6.10.2-2-cachyos gives linux-cachyos-headers.
       m.tree.file("etc/os-release", "NAME=\"CachyOS Linux\"\nID=cachyos\nID_LIKE=arch\n");
     },
     "Not loaded on 6.10.2-2-cachyos", AuditLevel::warn,
     "Missing /lib/modules/6.10.2-2-cachyos/build (linux-cachyos-headers). Click 'Build & Load Kernel v2 (DKMS)' "
     "to auto-install headers & load.",
     "sudo pacman -S --needed linux-cachyos-headers dkms && sudo bash kmod/install_kmod.sh $USER"},
    // Installed beside <prefix>/bin: the fix names the script that was found.
    {"KmodAbsentInstalledScript", 0,
     [](FakeMachine& m) {
       release(m, "6.1.0-21-amd64");
       m.tree.dir("lib/modules/6.1.0-21-amd64/build");
       // The fake executable is opt/korvanteth/bin/korvanteth, so its prefix is opt/korvanteth and
       // the script is looked for under share/ there. The expected fix quotes the found path but
       // leaves $USER outside the quotes so that the shell still expands it.
       m.tree.file("opt/korvanteth/share/korvanteth/kmod/korvanteth.c", "");
       m.tree.file("opt/korvanteth/share/korvanteth/kmod/install_kmod.sh", "#!/bin/bash\n");
     },
     "Not loaded on 6.1.0-21-amd64", AuditLevel::warn,
     "Kernel headers found! Click 'Build & Load Kernel v2 (DKMS)' above for 1-click install & auto-load on boot.",
     "sudo bash '{root}/opt/korvanteth/share/korvanteth/kmod/install_kmod.sh' $USER"},
    // The portable build carries no module: nothing to build, so no fix.
    {"KmodAbsentPortableBuild", 0,
     [](FakeMachine& m) {
       release(m, "6.12.8-arch1-1");
       m.tree.dir("lib/modules/6.12.8-arch1-1/build");
       m.tree.file("opt/korvanteth/bin/korvanteth.portable", "");
     },
     "Not loaded on 6.12.8-arch1-1", AuditLevel::warn,
     "The kernel module is not part of the portable build: the engine sends its keys through /dev/uinput. To use "
     "the module, build it from Korvanteth's source tree (sudo bash kmod/install_kmod.sh $USER) or install the "
     "Debian package.",
     std::nullopt},
    // Run from inside a source tree, its script is found and offered again.
    {"KmodAbsentPortableBuildInASourceTree", 0,
     [](FakeMachine& m) {
       release(m, "6.12.8-arch1-1");
       m.tree.dir("lib/modules/6.12.8-arch1-1/build");
       m.tree.file("opt/korvanteth/bin/korvanteth.portable", "");
       m.tree.file("cwd/kmod/korvanteth.c", "");
       m.tree.file("cwd/kmod/install_kmod.sh", "#!/bin/bash\n");
     },
     "Not loaded on 6.12.8-arch1-1", AuditLevel::warn,
     "Kernel headers found! Click 'Build & Load Kernel v2 (DKMS)' above for 1-click install & auto-load on boot.",
     "sudo bash '{root}/cwd/kmod/install_kmod.sh' $USER"},
    {"KmodReleaseUnreadable", 0, [](FakeMachine&) {}, "Not loaded on Linux", AuditLevel::warn,
     "Missing /lib/modules/Linux/build (linux-headers). Click 'Build & Load Kernel v2 (DKMS)' to auto-install "
     "headers & load.",
     "sudo pacman -S --needed linux-headers dkms && sudo bash kmod/install_kmod.sh $USER"},

    // Item 2 never depends on the machine.
    {"NativeDispatch", 1, [](FakeMachine&) {}, "Active (SYS_write + rdtscp)", AuditLevel::ok,
     "Zero-allocation 48-byte stack uinput dispatch + inline pause spin-wait.", std::nullopt},

    // Item 3: pre-bind and /dev/uinput.
    {"PrebindReadyUinputUnopenable", 2,
     [](FakeMachine& m) {
       // The tree has no dev/uinput, so it can't be opened. The level follows the pre-bind and
       // stays ok, while the fix follows the device and is still offered.
       m.sources.prebind = [] { return PrebindFacts{true, "Keeper virtual keyboard + mouse pre-bound for Sober"}; };
     },
     "Pre-Bound Ready", AuditLevel::ok, "Keeper virtual keyboard + mouse pre-bound for Sober", kUinputFix},
    {"PrebindReadyUinputOpens", 2,
     [](FakeMachine& m) {
       m.tree.file("dev/uinput");
       m.sources.prebind = [] { return PrebindFacts{true, "Keeper virtual keyboard pre-bound"}; };
     },
     "Pre-Bound Ready", AuditLevel::ok, "Keeper virtual keyboard pre-bound", std::nullopt},
    {"PrebindIdleUinputOpens", 2,
     [](FakeMachine& m) {
       m.tree.file("dev/uinput");
       m.sources.prebind = [] { return PrebindFacts{false, "/dev/uinput accessible — click Pre-Bind or Launch Sober"}; };
     },
     "Accessible (Idle)", AuditLevel::warn, "/dev/uinput accessible — click Pre-Bind or Launch Sober", std::nullopt},
    {"PrebindIdleUinputDenied", 2,
     [](FakeMachine& m) {
       // A directory again stands for a device that can't be opened. Together with an idle
       // pre-bind this is a fail, where an openable device gives only a warning.
       m.tree.dir("dev/uinput");
       m.sources.prebind = [] { return PrebindFacts{false, "Missing /dev/uinput permission (see Diagnostics)"}; };
     },
     "Permission Denied", AuditLevel::fail, "Missing /dev/uinput permission (see Diagnostics)", kUinputFix},

    // Item 4: governor.
    {"GovernorMissing", 3, [](FakeMachine&) {}, "unknown", AuditLevel::warn, kGovernorDetail, std::nullopt},
    {"GovernorPerformance", 3,
     [](FakeMachine& m) { m.tree.file("sys/devices/system/cpu/cpu0/cpufreq/scaling_governor", "performance\n"); },
     "performance", AuditLevel::ok, kGovernorDetail, std::nullopt},
    {"GovernorPowersave", 3,
     [](FakeMachine& m) { m.tree.file("sys/devices/system/cpu/cpu0/cpufreq/scaling_governor", "powersave\n"); },
     "powersave", AuditLevel::warn, kGovernorDetail, "sudo cpupower frequency-set -g performance"},

    // Item 5: USB polling.
    {"UsbSysfsMissing", 4, [](FakeMachine&) {}, "Unavailable", AuditLevel::warn,
     "USB sysfs not exposed in this environment.", std::nullopt},
    {"UsbNoMouse", 4,
     [](FakeMachine& m) {
       m.tree.file("sys/bus/usb/devices/1-2/product", "USB Keyboard\n");
       // 125us would be 8000 Hz, so if keyboards were counted this row would read as a fast mouse
       // instead of none.
       m.usb_interface("1-2:1.0", "01", "125us");  // a keyboard interface does not count
     },
     "No USB HID Mouse", AuditLevel::warn,
     "No physical USB HID mouse descriptor found (Bluetooth/virtual environment).", std::nullopt},
    {"UsbMouse8000Hz", 4,
     [](FakeMachine& m) {
       m.tree.file("sys/bus/usb/devices/3-1/product", "Razer Viper 8KHz\n");
       // 1,000,000 / 125 = 8000 Hz.
       m.usb_interface("3-1:1.0", "02", "125us");
     },
     "8000 Hz", AuditLevel::ok, "Detected Razer Viper 8KHz polling at 8000 Hz (<= 1.0 ms trigger latency).",
     std::nullopt},
    {"UsbMouse125Hz", 4,
     [](FakeMachine& m) {
       m.tree.file("sys/bus/usb/devices/1-1.4/product", "USB Optical Mouse\n");
       // 1000 / 8 = 125 Hz, below the 1000 Hz needed for ok.
       m.usb_interface("1-1.4:1.0", "02", "8ms");
     },
     "125 Hz", AuditLevel::warn,
     "Detected USB Optical Mouse polling at 125 Hz. Switch mouse firmware to 1000+ Hz if supported.", std::nullopt},
    {"UsbHighestRateNamesItsMouse", 4,
     [](FakeMachine& m) {
       m.tree.file("sys/bus/usb/devices/1-1/product", "Office Mouse\n");
       // The three endpoints give 100, 125 and 1000 Hz. The highest must win, and the product name
       // must come from the device that owns it, not from the first one found.
       m.usb_interface("1-1:1.0", "02", "10ms");
       m.tree.file("sys/bus/usb/devices/2-1/product", "Gaming Mouse\n");
       m.usb_interface("2-1:1.0", "02", "8ms", "ep_81");
       m.usb_interface("2-1:1.0", "02", "1ms", "ep_82");
     },
     "1000 Hz", AuditLevel::ok, "Detected Gaming Mouse polling at 1000 Hz (<= 1.0 ms trigger latency).",
     std::nullopt},
    {"UsbMouseWithoutProduct", 4, [](FakeMachine& m) { m.usb_interface("5-1:1.0", "02", "+2ms"); }, "500 Hz",
     AuditLevel::warn, "Detected USB Mouse polling at 500 Hz. Switch mouse firmware to 1000+ Hz if supported.",
     std::nullopt},
    {"UsbZeroIntervalSkipped", 4, [](FakeMachine& m) { m.usb_interface("5-1:1.0", "02", "0ms"); }, "No USB HID Mouse",
     AuditLevel::warn, "No physical USB HID mouse descriptor found (Bluetooth/virtual environment).", std::nullopt},

    // Item 6: frame-rate cap.
    {"CapMissing", 5, [](FakeMachine&) {}, "Config Not Found", AuditLevel::warn,
     "GlobalBasicSettings_13.xml not found yet. Launch Sober once, close it, then Apply in Sober -> Quality & FFlags.",
     std::nullopt},
    {"CapUncapped", 5, [](FakeMachine& m) { m.sources.framerate_cap = [] { return std::optional<std::uint32_t>(0); }; },
     "Uncapped (0)", AuditLevel::ok, kUncapped, std::nullopt},
    {"Cap240", 5, [](FakeMachine& m) { m.sources.framerate_cap = [] { return std::optional<std::uint32_t>(240); }; },
     "240 FPS (Suboptimal)", AuditLevel::warn,
     "Capped at 240 FPS (4.17 ms/frame). Open Sober -> Quality & FFlags and set Unlimited (0).", std::nullopt},
    {"Cap359", 5, [](FakeMachine& m) { m.sources.framerate_cap = [] { return std::optional<std::uint32_t>(359); }; },
     "359 FPS (Suboptimal)", AuditLevel::warn,
     "Capped at 359 FPS (2.79 ms/frame). Open Sober -> Quality & FFlags and set Unlimited (0).", std::nullopt},
    {"Cap360", 5, [](FakeMachine& m) { m.sources.framerate_cap = [] { return std::optional<std::uint32_t>(360); }; },
     "360 FPS", AuditLevel::ok, kUncapped, std::nullopt},

    // Item 7: qdisc, from /proc or from tc.
    {"QdiscPfifoFast", 6, [](FakeMachine& m) { m.tree.file("proc/sys/net/core/default_qdisc", "pfifo_fast\n"); },
     "pfifo_fast", AuditLevel::warn, kQdiscDetail, "sudo sysctl -w net.core.default_qdisc=fq_codel"},
    {"QdiscFqCodel", 6, [](FakeMachine& m) { m.tree.file("proc/sys/net/core/default_qdisc", "fq_codel\n"); },
     "fq_codel", AuditLevel::ok, kQdiscDetail, std::nullopt},
    {"QdiscEmptyFile", 6, [](FakeMachine& m) { m.tree.file("proc/sys/net/core/default_qdisc", "\n"); }, "",
     AuditLevel::warn, kQdiscDetail, "sudo sysctl -w net.core.default_qdisc=fq_codel"},
    {"QdiscProcWinsOverTc", 6,
     [](FakeMachine& m) {
       // The two sources disagree on purpose: "cake" can only have come from /proc.
       m.tree.file("proc/sys/net/core/default_qdisc", "cake\n");
       m.fake_tc("tc_qdisc_fq_codel.txt");
     },
     "cake", AuditLevel::ok, kQdiscDetail, std::nullopt},
    {"QdiscTcFqCodel", 6, [](FakeMachine& m) { m.fake_tc("tc_qdisc_fq_codel.txt"); }, "fq_codel", AuditLevel::ok,
     kQdiscDetail, std::nullopt},
    {"QdiscTcCakeBeforeFqCodel", 6, [](FakeMachine& m) { m.fake_tc("tc_qdisc_cake.txt"); }, "cake", AuditLevel::ok,
     kQdiscDetail, std::nullopt},
    {"QdiscTcNeither", 6, [](FakeMachine& m) { m.fake_tc("tc_qdisc_pfifo_fast.txt"); }, "Default", AuditLevel::warn,
     kQdiscDetail, std::nullopt},
    {"QdiscNoTc", 6, [](FakeMachine&) {}, "Default", AuditLevel::warn, kQdiscDetail, std::nullopt},

    // Item 8: session.
    {"SessionFromEnvironment", 7,
     [](FakeMachine& m) { m.sources.session = [] { return SessionInfo{"KDE", "wayland"}; }; }, "KDE (wayland)",
     AuditLevel::ok, "Virtual keyboard/mouse must be pre-bound before launching Sober under Wayland.", std::nullopt},
    {"SessionUnknown", 7, [](FakeMachine&) {}, "Linux (unknown)", AuditLevel::ok,
     "Virtual keyboard/mouse must be pre-bound before launching Sober under Wayland.", std::nullopt},

    // Item 9: libinput's button debouncing of the virtual mouse.
    {"LibinputMissing", 8, [](FakeMachine&) {}, "No libinput", AuditLevel::ok, kNoLibinputDetail, std::nullopt},
    // The package's file alone is no sign of libinput.
    {"OnlyThePackageFileIsNoLibinput", 8, [](FakeMachine& m) { m.package_quirk(); }, "No libinput", AuditLevel::ok,
     kNoLibinputDetail, std::nullopt},
    merging("LibinputLibraryWithoutDataFolder",
            [](FakeMachine& m) { m.tree.file("usr/lib/x86_64-linux-gnu/libinput.so.10"); }),
    merging("LibinputWithoutQuirk", [](FakeMachine& m) { m.libinput(); }),
    debounce_off("PackageFile", kPackageQuirksFile, [](FakeMachine& m) {
      m.libinput();
      m.package_quirk();
    }),
    debounce_off("LocalOverridesEntry", kLocalOverridesFile, [](FakeMachine& m) {
      m.libinput();
      m.local_overrides("# mine\n[Some Touchpad]\nMatchUdevType=touchpad\nAttrPalmSizeThreshold=1\n\n"
                        "[Korvanteth] # fast clicks\nMatchName=Korvanteth-Virtual-Mouse\nModelBouncingKeys=1 # on\n");
    }),
    debounce_off("GlobMatch", "/usr/share/libinput/99-local.quirks", [](FakeMachine& m) {
      m.libinput();
      m.tree.file("usr/share/libinput/99-local.quirks", "[Ours]\nMatchName=*Korvanteth*\nModelBouncingKeys=1\n");
    }),
    merging("OtherDeviceOnly",
            [](FakeMachine& m) {
              m.libinput();
              m.local_overrides("[Worn mouse]\nMatchName=Korvanteth-Virtual-Keyboard\nModelBouncingKeys=1\n");
            }),
    merging("SectionWithBouncingKeysZero",
            [](FakeMachine& m) {
              m.libinput();
              m.local_overrides("[Ours]\nMatchName=Korvanteth-Virtual-Mouse\nModelBouncingKeys=0\n");
            }),
    // libinput reads the local overrides last; its last word wins.
    merging("LocalOverridesTurnItBackOn",
            [](FakeMachine& m) {
              m.libinput();
              m.package_quirk();
              m.local_overrides("[Ours]\nMatchName=Korvanteth-*\nModelBouncingKeys=0\n");
            }),
    // The data folder is read in version order: 9 before 10.
    debounce_off("DataFilesInVersionOrder", "/usr/share/libinput/10-on.quirks", [](FakeMachine& m) {
      m.libinput();
      m.tree.file("usr/share/libinput/9-off.quirks", "[A]\nMatchName=Korvanteth-Virtual-Mouse\nModelBouncingKeys=0\n");
      m.tree.file("usr/share/libinput/10-on.quirks", "[B]\nMatchName=Korvanteth-Virtual-Mouse\nModelBouncingKeys=1\n");
    }),
    // A Match key the audit cannot decide: not relied on when it turns
    // debouncing off ...
    merging("UndecidableMatchNotReliedOn",
            [](FakeMachine& m) {
              m.libinput();
              m.local_overrides("[Ours]\nMatchBus=usb\nMatchName=Korvanteth-Virtual-Mouse\nModelBouncingKeys=1\n");
            }),
    // ... taken as applying when it may turn it back on.
    merging("UndecidableMatchMayUndoThePackage",
            [](FakeMachine& m) {
              m.libinput();
              m.package_quirk();
              m.local_overrides("[Every mouse]\nMatchUdevType=mouse\nModelBouncingKeys=0\n");
            }),
    // One line libinput refuses, in any file, leaves every device without
    // quirks, the package's too.
    {"RefusedOverridesUndoThePackage", 8,
     [](FakeMachine& m) {
       m.libinput();
       m.package_quirk();
       m.local_overrides("[Every mouse]\nMatchUdevType=mouse\nAttrPalmSizeThreshold=1 \n");
     },
     "Quirks Not Loaded", AuditLevel::warn,
     "libinput refuses /etc/libinput/local-overrides.quirks line 3 (white space after the text) and then loads no "
     "quirks at all, so it merges fast clicks. Mend it, then log out and back in.",
     std::nullopt},
    {"QuirkNewerThanTheSession", 8,
     [](FakeMachine& m) {
       m.libinput();
       m.package_quirk();
       m.session_started(-3600);
     },
     "New Login Needed", AuditLevel::warn,
     "/usr/share/libinput/90-korvanteth.quirks is newer than this login: the running desktop has not read it yet and "
     "still merges fast clicks. Log out and back in.",
     std::nullopt},
    debounce_off("QuirkOlderThanTheSession", kPackageQuirksFile, [](FakeMachine& m) {
      m.libinput();
      m.package_quirk();
      m.session_started(3600);
    }),
};

// The row name becomes the last part of the test name, so it must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(FakeRoot, AuditTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Audit, TenItemsInFixedOrder) {
  FakeMachine m;
  ScopedEnv path("PATH", m.tree.path("bin").string());
  Diagnostics d;
  refresh_diagnostics(d, m.sources);
  std::vector<std::string> titles;
  for (const auto& item : d.audit) titles.push_back(item.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Kernel v2 Hard-IRQ Module", "x86-64 Raw Syscall Assembly",
                                              "/dev/uinput & Sober Pre-Bind", "CPU Frequency Governor",
                                              "USB Mouse Polling Rate", "Sober FramerateCap",
                                              "Network qdisc (Bufferbloat)", "Compositor & Window Session",
                                              "Desktop Input (libinput)", "Game Focus Suspend"}));
}

// The quirk that the fix command writes, appended to an override file that
// ends without a newline, is one the audit then finds.
TEST(Audit, TheQuirkFixWritesASectionThatTurnsDebouncingOff) {
  const std::string fix(kLibinputQuirkFix);
  const auto from = fix.find("printf '");
  const auto to = fix.find("' |", from);
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  const auto printed = platform::run_process({"/usr/bin/printf", fix.substr(from + 8, to - from - 8)},
                                             {.capture_stdout = true, .timeout = std::chrono::seconds(30)});
  ASSERT_TRUE(printed) << printed.error();
  FakeMachine m;
  m.libinput();
  m.local_overrides("[Some Touchpad]\nMatchUdevType=touchpad\nAttrPalmSizeThreshold=1" + printed->out);
  ScopedEnv path("PATH", m.tree.path("bin").string());
  Diagnostics d;
  refresh_diagnostics(d, m.sources);
  ASSERT_EQ(d.audit.size(), 10u);
  EXPECT_EQ(d.audit[8].value, "Click Debounce Off") << printed->out;
  EXPECT_NE(fix.find("Log out and back in"), std::string::npos) << "the fix says a new login is needed";
  EXPECT_NE(fix.find("sudo tee -a /etc/libinput/local-overrides.quirks"), std::string::npos)
      << "the fix appends, keeping the overrides already there";
}

TEST(Audit, SessionVariablesReadFromEnvironment) {
  {
    // The inner block ends the lifetime of these two overrides before the same variables are
    // overridden again below.
    ScopedEnv desktop("XDG_CURRENT_DESKTOP", "GNOME");
    ScopedEnv type("XDG_SESSION_TYPE", "x11");
    const SessionInfo s = read_session_env();
    EXPECT_EQ(s.current_desktop, "GNOME");
    EXPECT_EQ(s.session_type, "x11");
  }
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", std::nullopt);
  ScopedEnv type("XDG_SESSION_TYPE", "\xff\xfe");  // not UTF-8: the default applies
  const SessionInfo s = read_session_env();
  EXPECT_EQ(s.current_desktop, std::nullopt);
  EXPECT_EQ(s.session_type, std::nullopt);
}

TEST(Audit, PollingIntervalParsing) {
  // The rate is a whole-number division, so 3ms gives 333 and 1000ms gives 1. Anything slower than
  // one second, such as 1000001us, would round down to 0 and is rejected, as is a zero interval,
  // which has no rate. A leading plus is accepted; a minus, a space before the unit, a missing
  // number or another unit is not. 99999999999 does not fit in 32 bits.
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"125us", 8000}, {"8ms", 125},    {"1ms", 1000},   {"+4ms", 250}, {"3ms", 333}, {"0ms", std::nullopt},
      {"0us", std::nullopt}, {"ms", std::nullopt}, {"1 ms", std::nullopt}, {"-1ms", std::nullopt},
      {"1s", std::nullopt},  {"99999999999us", std::nullopt}, {"", std::nullopt},
      {"1000ms", 1},         {"11088ms", std::nullopt},       {"1000001us", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(polling_rate_hz(text), want) << text;
}

TEST(Audit, ReportLinesPadTheTitle) {
  // Designated initializers must follow the order in which the struct declares its members, so
  // level comes last here.
  AuditItem with_fix{.title = "CPU Frequency Governor", .value = "powersave", .detail = "d", .fix = "do it",
                     .level = AuditLevel::warn};
  // The title is padded to 28 characters and one space precedes the arrow: 22 characters of title
  // leave seven spaces. Detail and fix lines are indented by nine, which lines them up with the
  // title.
  EXPECT_EQ(format_audit_item(with_fix),
            "  [WARN] CPU Frequency Governor       -> powersave\n"
            "         d\n"
            "         Fix: do it\n");
  // No level is given, so this also pins the default to ok. Without a fix the "Fix:" line is left
  // out entirely. The title has 27 characters, hence two spaces before the arrow.
  AuditItem ok{.title = "x86-64 Raw Syscall Assembly", .value = "v", .detail = "d"};
  EXPECT_EQ(format_audit_item(ok), "  [ OK ] x86-64 Raw Syscall Assembly  -> v\n         d\n");
  AuditItem fail{.title = "T", .value = "v", .detail = "d", .level = AuditLevel::fail};
  // Nine characters cover the indent, the bracketed tag and the space after it; tags are four
  // characters wide inside the brackets, so " OK " is padded.
  EXPECT_EQ(format_audit_item(fail).substr(0, 9), "  [FAIL] ");
}

// The tenth item: which source tells the focus here, or what the player can
// do where none does.
TEST(FocusAudit, SourceOrWhatToDo) {
  struct Case {
    const char* name;
    std::optional<FocusFacts> facts;
    std::string value;
    AuditLevel level;
    std::string detail;
    std::optional<std::string> fix;
  };
  const Case cases[] = {
      {"X11", FocusFacts{"X11 (EWMH)", "XFCE (X11)"}, "X11 (EWMH)", AuditLevel::ok,
       "Keys go out only while Sober has the keyboard focus on XFCE (X11).", std::nullopt},
      {"KDE", FocusFacts{"KWin script", "KDE (Wayland)"}, "KWin script", AuditLevel::ok,
       "Keys go out only while Sober has the keyboard focus on KDE (Wayland).", std::nullopt},
      {"GNOME through XWayland", FocusFacts{"X11 (EWMH)", "GNOME (Wayland)", true, true}, "X11 (EWMH) via XWayland",
       AuditLevel::ok,
       "Sober is followed while it runs through XWayland; as a native Wayland client on GNOME (Wayland) it is not "
       "seen, and keys go to whichever window has the focus. Run Sober through XWayland.",
       "flatpak override --user --nosocket=wayland org.vinegarhq.Sober"},
      {"GNOME without the extension, XWayland there",
       FocusFacts{"X11 (EWMH)", "GNOME (Wayland)", true, true, false, "Turn on the extension: gnome-extensions enable x",
                  "gnome-extensions enable x"},
       "X11 (EWMH) via XWayland", AuditLevel::warn,
       "GNOME (Wayland): only Sober through XWayland is followed; as a native Wayland client it is not seen, and keys "
       "go to whichever window has the focus. Turn on the extension: gnome-extensions enable x.",
       "gnome-extensions enable x"},
      {"GNOME without the extension, no XWayland",
       FocusFacts{"", "GNOME (Wayland)", false, false, false, "Turn on the extension: gnome-extensions enable x",
                  "gnome-extensions enable x"},
       "Extension Off", AuditLevel::warn,
       "GNOME (Wayland): keys go to whichever window has the focus. Turn on the extension: gnome-extensions enable x.",
       "gnome-extensions enable x"},
      {"Wayland without a source, XWayland there", FocusFacts{"", "COSMIC (Wayland)", false, true}, "No Focus Source",
       AuditLevel::warn,
       "COSMIC (Wayland) is not yet supported with Sober as a native Wayland client: keys go to whichever window has "
       "the focus. Run Sober through XWayland.",
       "flatpak override --user --nosocket=wayland org.vinegarhq.Sober"},
      {"gamescope", FocusFacts{"", "gamescope", false, true, true}, "No Focus Source", AuditLevel::warn,
       "gamescope is not yet supported: keys go to whichever window has the focus.", std::nullopt},
      {"no XWayland", FocusFacts{"", "river (Wayland)"}, "No Focus Source", AuditLevel::warn,
       "river (Wayland) is not yet supported: keys go to whichever window has the focus.", std::nullopt},
      {"not asked", std::nullopt, "Not Checked", AuditLevel::warn, "The desktop was not asked who has the keyboard focus.",
       std::nullopt},
  };
  for (const Case& c : cases) {
    AuditInputs inputs;
    TempDir root;
    inputs.root = root.path();
    inputs.focus = c.facts;
    const std::vector<AuditItem> items = run_audit(inputs);
    ASSERT_EQ(items.size(), 10u);
    const AuditItem& item = items[9];
    EXPECT_EQ(item.title, "Game Focus Suspend");
    EXPECT_EQ(item.value, c.value) << c.name;
    EXPECT_EQ(item.level, c.level) << c.name;
    EXPECT_EQ(item.detail, c.detail) << c.name;
    EXPECT_EQ(item.fix, c.fix) << c.name;
  }
}

}  // namespace
}  // namespace kv::diagnostics
