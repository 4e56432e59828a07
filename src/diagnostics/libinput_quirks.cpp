#include "diagnostics/libinput_quirks.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "diagnostics/system_root.h"
#include "platform/files.h"
#include "platform/text.h"

namespace kv::diag {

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
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000u +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000u;
}

}  // namespace

std::vector<QuirksSection> parse_quirks(std::string_view text) {
  std::vector<QuirksSection> sections;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = platform::trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      sections.push_back({std::string(line.substr(1, line.size() - 2)), {}});
      continue;
    }
    const std::size_t eq = line.find('=');
    if (sections.empty() || eq == std::string_view::npos) continue;
    sections.back().entries.emplace_back(std::string(platform::trim(line.substr(0, eq))),
                                         std::string(platform::trim(line.substr(eq + 1))));
  }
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
    for (const QuirksSection& section : parse_quirks(platform::utf8_lossy(*bytes))) {
      const auto value = bouncing_keys(section);
      if (!value) continue;
      const SectionMatch match = section_matches(section, device_name);
      if (match == SectionMatch::no || (match == SectionMatch::maybe && *value)) continue;
      reading.debounce_off = match == SectionMatch::yes && *value;
      reading.source = shown_as.empty() ? fs::path(kLibinputDataDir) / path.filename() : fs::path(shown_as);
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

}  // namespace kv::diag
