#pragma once

// The read-only latency audit: ten findings about this machine, each with
// a level and, where something can be improved, a command for the user to
// copy. The audit only reads files and opens (then closes) device nodes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/kmod_status.h"

namespace kv::diagnostics {

enum class AuditLevel : std::uint8_t { ok = 0, warn = 1, fail = 2 };

struct AuditItem {
  std::string title;
  std::string value;
  std::string detail;
  std::optional<std::string> fix;
  AuditLevel level = AuditLevel::ok;
};

// " OK ", "WARN" or "FAIL".
[[nodiscard]] std::string_view level_word(AuditLevel level) noexcept;

// The keeper's pre-bind state as the audit needs it (ready flag and message
// of the pre-bind status).
struct PrebindFacts {
  bool ready = false;
  std::string message;
};

// The desktop and display protocol; missing (or non-UTF-8) variables are none.
struct SessionInfo {
  std::optional<std::string> current_desktop;  // XDG_CURRENT_DESKTOP
  std::optional<std::string> session_type;     // XDG_SESSION_TYPE
};
[[nodiscard]] SessionInfo read_session_env();

// Which source tells the focus on this desktop, as the engine's focus watch
// would choose it.
struct FocusFacts {
  std::string source;        // the source's name; empty when none answered
  std::string desktop;       // e.g. "KDE (Wayland)", "gamescope"
  bool partial = false;      // XWayland's root under a Wayland compositor: Sober on XWayland only
  bool xwayland = false;     // an X server runs beside the Wayland compositor
  bool unsupported = false;  // no source can serve this desktop
  // What would make the desktop's own source answer (GNOME Shell without
  // Korvanteth's extension): a sentence, and the command it names.
  std::string remedy{};
  std::string remedy_command{};
};

// Everything the audit takes from outside this module, as values.
struct AuditInputs {
  std::filesystem::path root = "/";  // where /proc, /sys and /dev are read
  KmodStatus kmod;                    // read_kmod_status of the same pass
  PrebindFacts prebind;
  // Sober's frame-rate cap from GlobalBasicSettings_13.xml; none when the
  // file or the cap is missing.
  std::optional<std::uint32_t> framerate_cap;
  SessionInfo session;
  // When the desktop session began (logind's Timestamp, µs of the realtime
  // clock); none when it is not known.
  std::optional<std::uint64_t> session_start_us;
  // None: not looked at.
  std::optional<FocusFacts> focus;
};

// The ten items in their fixed order. Never fails: a probe that fails is a
// WARN or FAIL finding.
[[nodiscard]] std::vector<AuditItem> run_audit(const AuditInputs& inputs);

// The title of the item on the focus source.
inline constexpr std::string_view kFocusTitle = "Game Focus Suspend";
// Sober through XWayland, where the focus of its window can be known.
inline constexpr std::string_view kSoberXWaylandFix = "flatpak override --user --nosocket=wayland org.vinegarhq.Sober";

// The title of the item on the desktop's input layer.
inline constexpr std::string_view kDesktopInputTitle = "Desktop Input (libinput)";

// The command that gives libinput the virtual mouse's quirk (no button
// debouncing): the audit's fix and the delivery sandbox's. It appends the
// section to /etc/libinput/local-overrides.quirks, which libinput reads after
// its own files and the package's.
inline constexpr std::string_view kLibinputQuirkFix =
    "sudo mkdir -p /etc/libinput && printf '\\n[Korvanteth Virtual Mouse]\\nMatchName=Korvanteth-Virtual-Mouse"
    "\\nModelBouncingKeys=1\\n' | sudo tee -a /etc/libinput/local-overrides.quirks >/dev/null && echo 'Done. Log "
    "out and back in: the desktop reads it at login.'";

// USB HID mouse polling (item 5 on its own); exposed for the rate parser.
// "125us" -> 8000, "8ms" -> 125; none for anything else, including 0.
[[nodiscard]] std::optional<std::uint32_t> polling_rate_hz(std::string_view interval);

// The lines the command line prints for one item, each ending in "\n".
[[nodiscard]] std::string format_audit_item(const AuditItem& item);

}  // namespace kv::diagnostics
