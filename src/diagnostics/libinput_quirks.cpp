#include "diagnostics/libinput_quirks.h"

#include <fmt/format.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "diagnostics/system_root.h"
#include "platform/files.h"
#include "platform/text.h"

namespace kv::diagnostics {

namespace fs = std::filesystem;

namespace {

// The *.quirks files of libinput's data folder, in the order libinput reads
// them (it sorts with versionsort).
std::vector<fs::path> data_files(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(under_root(root, kLibinputDataDir), ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".quirks" && it->is_regular_file(ec)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    return ::strverscmp(a.filename().c_str(), b.filename().c_str()) < 0;
  });
  return out;
}

// The section's last ModelBouncingKeys, when it is one of the two values
// libinput accepts for a Model flag.
std::optional<bool> bouncing_keys(const QuirksSection& section) {
  std::optional<bool> out;
  for (const auto& [key, value] : section.entries) {
    if (key != "ModelBouncingKeys") continue;
    if (value == "1") out = true;
    if (value == "0") out = false;
  }
  return out;
}

std::optional<std::uint64_t> mtime_us(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000u +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000u;
}

}  // namespace

std::expected<std::vector<QuirksSection>, QuirksError> parse_quirks(std::string_view text) {
  static constexpr std::string_view kMatchKeys[] = {
      "MatchName",    "MatchUniq",        "MatchBus",      "MatchVendor",     "MatchProduct",
      "MatchVersion", "MatchDMIModalias", "MatchUdevType", "MatchDeviceTree", "MatchDT"};
  const auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
  std::vector<QuirksSection> sections;
  std::size_t properties = 0;  // of the current section
  const auto refuse = [](std::size_t line, std::string why) {
    return std::unexpected(QuirksError{line, std::move(why)});
  };
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ++number;
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) {
      line = line.substr(0, hash);
      while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
    }
    if (line.empty()) continue;
    if (is_blank(line.front())) return refuse(number, "white space before the text");
    if (is_blank(line.back())) return refuse(number, "white space after the text");
    if (line.front() == '[') {
      if (line.back() != ']') return refuse(number, "the section name has no closing ]");
      if (!sections.empty() && properties == 0)
        return refuse(number, fmt::format("section [{}] sets nothing", sections.back().name));
      sections.push_back({std::string(line.substr(1, line.size() - 2)), {}});
      properties = 0;
      continue;
    }
    if (sections.empty()) return refuse(number, "a setting before the first [section]");
    const std::size_t eq = line.find('=');
    if (eq == 0 || eq == std::string_view::npos) return refuse(number, "not a key=value line");
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    if (value.empty() || value.find('=') != std::string_view::npos) return refuse(number, "not a key=value line");
    QuirksSection& section = sections.back();
    if (key.starts_with("Match")) {
      if (properties > 0) return refuse(number, "a Match key after the section's settings");
      if (std::find(std::begin(kMatchKeys), std::end(kMatchKeys), key) == std::end(kMatchKeys))
        return refuse(number, fmt::format("unknown match key {}", key));
      for (const auto& entry : section.entries)
        if (entry.first == key) return refuse(number, fmt::format("{} given twice", key));
    } else {
      if (section.entries.empty()) return refuse(number, "a setting before the section's Match keys");
      if (!key.starts_with("Model") && !key.starts_with("Attr"))
        return refuse(number, fmt::format("unknown setting {}", key));
      if (key == "ModelBouncingKeys" && value != "0" && value != "1")
        return refuse(number, "ModelBouncingKeys is neither 0 nor 1");
      ++properties;
    }
    section.entries.emplace_back(std::string(key), std::string(value));
  }
  if (sections.empty()) return refuse(0, "no section in the file");
  if (properties == 0) return refuse(number, fmt::format("section [{}] sets nothing", sections.back().name));
  return sections;
}

SectionMatch section_matches(const QuirksSection& section, std::string_view device_name) {
  const std::string name(device_name);
  bool any_match = false;
  bool undecided = false;
  for (const auto& [key, value] : section.entries) {
    if (!key.starts_with("Match")) continue;
    any_match = true;
    if (key == "MatchName") {
      if (::fnmatch(value.c_str(), name.c_str(), 0) != 0) return SectionMatch::no;
    } else {
      undecided = true;
    }
  }
  if (!any_match) return SectionMatch::no;
  return undecided ? SectionMatch::maybe : SectionMatch::yes;
}

DebounceReading read_debounce(const fs::path& root, std::string_view device_name) {
  std::vector<std::pair<fs::path, std::string_view>> files;  // on disk, as shown
  for (const fs::path& f : data_files(root)) {
    files.emplace_back(f, std::string_view{});
  }
  const fs::path overrides = under_root(root, kLocalOverridesFile);
  files.emplace_back(overrides, kLocalOverridesFile);

  DebounceReading reading;
  for (const auto& [path, shown_as] : files) {
    const auto bytes = platform::read_file(path);
    if (!bytes) continue;
    const fs::path shown = shown_as.empty() ? fs::path(kLibinputDataDir) / path.filename() : fs::path(shown_as);
    const auto sections = parse_quirks(platform::utf8_lossy(*bytes));
    if (!sections) {
      DebounceReading refused;
      refused.refused = std::pair(shown, sections.error());
      refused.source = shown;
      return refused;
    }
    for (const QuirksSection& section : *sections) {
      const auto value = bouncing_keys(section);
      if (!value) continue;
      const SectionMatch match = section_matches(section, device_name);
      if (match == SectionMatch::no || (match == SectionMatch::maybe && *value)) continue;
      reading.debounce_off = match == SectionMatch::yes && *value;
      reading.source = shown;
      reading.source_mtime_us = mtime_us(path);
    }
  }
  if (!reading.debounce_off) reading.source_mtime_us.reset();
  return reading;
}

bool libinput_installed(const fs::path& root) {
  const std::string ours = fs::path(kPackageQuirksFile).filename().string();
  for (const fs::path& f : data_files(root)) {
    if (f.filename() != ours) return true;
  }
  // Debian and Ubuntu keep libraries in a multiarch folder, Fedora and
  // openSUSE in lib64, Arch in lib.
  std::vector<fs::path> dirs;
  for (std::string_view base : {"/usr/lib", "/usr/lib64", "/lib", "/lib64"}) {
    const fs::path dir = under_root(root, base);
    dirs.push_back(dir);
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (it->path().filename().string().find("-linux-") != std::string::npos) dirs.push_back(it->path());
    }
  }
  std::error_code ec;
  return std::any_of(dirs.begin(), dirs.end(), [&](const fs::path& d) { return fs::exists(d / "libinput.so.10", ec); });
}

}  // namespace kv::diagnostics
