#pragma once

// What libinput's quirks files say about one device: whether libinput would
// debounce its buttons. libinput (which every Wayland compositor and Xorg's
// libinput driver use) takes a release followed by a press within 25 ms for
// a bouncing switch and drops both, so a fast burst of clicks becomes one
// long press; a quirks section matching the device with ModelBouncingKeys=1
// turns that off. Everything is read under an audit root.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::diagnostics {

// libinput's data folder, the package's file in it, and the one file in
// /etc that libinput reads after all of them.
inline constexpr std::string_view kLibinputDataDir = "/usr/share/libinput";
inline constexpr std::string_view kPackageQuirksFile = "/usr/share/libinput/90-korvanteth.quirks";
inline constexpr std::string_view kLocalOverridesFile = "/etc/libinput/local-overrides.quirks";

// One "[name]" section and its key=value lines, in file order.
struct QuirksSection {
  std::string name;
  std::vector<std::pair<std::string, std::string>> entries;
};

// A line libinput refuses. libinput then loads no quirks at all, from any
// file, so one bad line anywhere undoes every quirk.
struct QuirksError {
  std::size_t line = 0;  // 1-based; 0 for the file as a whole
  std::string why;
};

// The sections of a quirks file, with libinput's own strictness about its
// form: '#' starts a comment, blank lines are skipped, white space before or
// after a line's text is refused, every section starts with its Match keys
// (each at most once) followed by at least one Model or Attr entry, and a file
// without sections is refused. What the keys and values mean is not checked
// beyond the known Match keys and ModelBouncingKeys' 0 or 1.
[[nodiscard]] std::expected<std::vector<QuirksSection>, QuirksError> parse_quirks(std::string_view text);

// Whether a section applies to the device called `device_name`. libinput
// applies a section only when all of its Match keys match. MatchName is a
// glob (fnmatch) and is decided here; every other Match key (bus, vendor,
// udev type, DMI, device tree ...) depends on facts of the device or the
// machine this reading does not have, so such a section "may" apply. A
// section without any Match key is one libinput refuses: it never applies.
enum class SectionMatch : std::uint8_t { no, maybe, yes };
[[nodiscard]] SectionMatch section_matches(const QuirksSection& section, std::string_view device_name);

// The verdict over every file libinput reads, in its order (the data
// folder's *.quirks in version order, then the local overrides), where the
// last section that sets ModelBouncingKeys wins. Undecided sections count
// against the device: one that may apply and sets 0 may turn debouncing
// back on, one that may apply and sets 1 is not relied on. So "off" means
// libinput surely does not debounce the device.
struct DebounceReading {
  bool debounce_off = false;
  // A file libinput refuses, which leaves every device without quirks.
  std::optional<std::pair<std::filesystem::path, QuirksError>> refused;
  std::optional<std::filesystem::path> source;   // the file that decided (root-relative form, "/usr/...")
  std::optional<std::uint64_t> source_mtime_us;  // its modification time, µs of the realtime clock
};
[[nodiscard]] DebounceReading read_debounce(const std::filesystem::path& root, std::string_view device_name);

// Whether libinput is installed: its own quirks files in its data folder
// (ours alone says nothing), or its shared library in a usual folder.
[[nodiscard]] bool libinput_installed(const std::filesystem::path& root);

}  // namespace kv::diagnostics
