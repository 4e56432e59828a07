#include "sober/launcher/sober_files.h"

#include <fmt/format.h>

#include <utility>

#include "platform/text.h"

namespace kv::sober {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCapOpen = "<int name=\"FramerateCap\">";
constexpr std::string_view kCapClose = "</int>";
constexpr std::string_view kPropertiesClose = "</Properties>";

fs::path with_suffix(const fs::path& file, std::string_view suffix) {
  fs::path out = file;
  // Appends to the name as it stands, so the original extension stays visible in front of the
  // suffix.
  out += std::string(suffix);
  return out;
}

}  // namespace

std::string failure_text(const platform::ContainedError& error, std::string_view prefix) {
  // A refusal already carries a complete line to show; the prefix is only for system messages,
  // which do not name the file.
  if (error.refused()) return error.text;
  return std::string(prefix) + error.code.message();
}

fs::path backup_path_for(const fs::path& file) {
  return with_suffix(file, kBackupSuffix);
}
fs::path temp_path_for(const fs::path& file) {
  return with_suffix(file, kTempSuffix);
}

std::expected<bool, std::string> backup_once(const platform::ContainedDir& dir, const fs::path& file,
                                             const fs::path& backup) {
  auto fail = [&](const platform::ContainedError& e) {
    return std::unexpected(failure_text(e, "Failed to back up " + dir.full(file).string() + ": "));
  };
  if (auto st = dir.stat(file); !st) {
    // Nothing to back up yet, as on a first apply, is not an error.
    if (st.error().missing()) return false;
    return fail(st.error());
  }
  // An existing backup is not overwritten, since the file may by now hold our own changes. Only a
  // definite "missing" goes on to the copy; any other error might hide a backup that is there.
  if (auto st = dir.stat(backup); st) {
    return false;
  } else if (!st.error().missing()) {
    return fail(st.error());
  }
  // Through a temporary twin: a crash mid-copy must not leave a truncated
  // backup, which would then be kept forever as "the original".
  if (auto copied = dir.copy_file(file, backup); !copied) return fail(copied.error());
  return true;
}

std::expected<bool, std::string> backup_once(const fs::path& file, const fs::path& backup) {
  // A bare file name has an empty parent path, for which the current folder is used.
  auto dir = platform::ContainedDir::open(file.has_parent_path() ? file.parent_path() : fs::path("."));
  if (!dir) {
    if (dir.error().missing()) return false;
    return std::unexpected(failure_text(dir.error(), "Failed to back up " + file.string() + ": "));
  }
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  // The other overload wants paths relative to the opened folder: for a file in /a, the backup
  // /a/x.bak becomes x.bak. A backup given without a folder is taken to lie next to the file.
  return backup_once(*dir, file.filename(), backup.has_parent_path() ? backup.lexically_relative(folder) : backup);
}

std::expected<void, std::string> write_atomic(const platform::ContainedDir& dir, const fs::path& file,
                                              std::string_view bytes) {
  if (auto w = dir.write_file_atomic(file, bytes); !w) return std::unexpected(w.error().text);
  return {};
}

std::expected<void, std::string> write_atomic(const fs::path& file, std::string_view bytes) {
  auto dir = platform::ContainedDir::open(file.has_parent_path() ? file.parent_path() : fs::path("."), true);
  if (!dir) return std::unexpected(dir.error().text);
  return write_atomic(*dir, file.filename(), bytes);
}

platform::Contained<std::string> read_sober_file(const SoberPaths& paths, const fs::path& file) {
  auto where = locate_in_sober(paths, file, false);
  // The error is passed on whole, so that callers can still tell refused from missing.
  if (!where) return std::unexpected(where.error());
  return where->dir.read_file(where->rel);
}

namespace {

struct CapValue {
  std::size_t start;  // first byte after the opening tag
  std::size_t close;  // where the closing tag begins
};

// The first complete cap element: an opening tag whose "</int>" follows with
// no other tag in between. An opening tag left unclosed (a damaged file) is
// skipped, so that the reader and the writer agree on which element holds
// the cap.
std::optional<CapValue> find_cap_value(std::string_view xml) {
  for (auto open = xml.find(kCapOpen); open != std::string_view::npos; open = xml.find(kCapOpen, open + 1)) {
    const auto start = open + kCapOpen.size();
    const auto close = xml.find(kCapClose, start);
    // No closing tag after this point means none for a later opening tag either, so the search can
    // stop.
    if (close == std::string_view::npos) return std::nullopt;
    // For an unclosed tag followed by a complete element, the stretch up to the next closing tag
    // contains the second opening tag's "<". The first is then skipped, and the loop finds the
    // second.
    if (xml.substr(start, close - start).find('<') == std::string_view::npos) return CapValue{start, close};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> parse_framerate_cap(std::string_view xml) {
  const auto found = find_cap_value(xml);
  if (!found) return std::nullopt;
  return platform::parse_integer_plus<std::uint32_t>(
      platform::trim(xml.substr(found->start, found->close - found->start)));
}

std::optional<std::uint32_t> read_framerate_cap(const fs::path& xml_path) {
  auto dir = platform::ContainedDir::open(xml_path.has_parent_path() ? xml_path.parent_path() : fs::path("."));
  if (!dir) return std::nullopt;
  auto text = dir->read_file(xml_path.filename());
  if (!text) return std::nullopt;
  return parse_framerate_cap(*text);
}

// A file that cannot be read and one without a usable cap look the same to the caller.
std::optional<std::uint32_t> read_framerate_cap(const SoberPaths& paths) {
  auto text = read_sober_file(paths, paths.global_basic_settings);
  if (!text) return std::nullopt;
  return parse_framerate_cap(*text);
}

// Replaces the value of the first complete cap element. Without one, a new element is inserted
// before the closing Properties tag, and a text that lacks this too is returned unchanged.
std::string set_framerate_cap(std::string_view xml, std::uint32_t cap) {
  const std::string value = std::to_string(cap);
  if (const auto found = find_cap_value(xml)) {
    std::string out;
    out.reserve(xml.size() + value.size());
    out.append(xml.substr(0, found->start)).append(value).append(xml.substr(found->close));
    return out;
  }
  // Searched from the end, so with several Properties blocks the new element goes into the last
  // one.
  if (const auto props = xml.rfind(kPropertiesClose); props != std::string_view::npos) {
    std::string out;
    out.append(xml.substr(0, props));
    out.append("      ").append(kCapOpen).append(value).append(kCapClose).append("\n    ");
    out.append(xml.substr(props));
    return out;
  }
  return std::string(xml);
}

namespace {

// Copies the backup of `file` back over it (the backup stays). Empty on
// success, else the error line.
std::optional<std::string> restore_one(const platform::ContainedDir& dir, const fs::path& file, std::string_view name) {
  const std::string prefix = fmt::format("Failed restoring {}: ", name);
  if (auto copied = dir.copy_file(backup_path_for(file), file); !copied) return failure_text(copied.error(), prefix);
  return std::nullopt;
}

// Whether the entry exists; a refusal on the way is passed on.
platform::Contained<bool> has_entry(const platform::ContainedDir& dir, const fs::path& rel) {
  auto st = dir.stat(rel);
  if (st) return true;
  // Only a refusal is passed on as an error. Any other failure counts as no backup, and the caller
  // moves on to the next file.
  if (st.error().missing() || !st.error().refused()) return false;
  return std::unexpected(st.error());
}

}  // namespace

std::expected<std::vector<std::string>, std::string> restore_sober_backups(const SoberPaths& paths) {
  std::vector<std::string> notices;
  const std::pair<const fs::path*, std::string_view> files[] = {
      {&paths.config_json, "config.json"},
      {&paths.global_basic_settings, "GlobalBasicSettings_13.xml"},
  };
  // The files are restored one after the other, so an error on the second is returned although the
  // first has already been put back.
  for (const auto& [file, name] : files) {
    auto where = locate_in_sober(paths, *file, false);
    if (!where) {
      // A place that does not exist holds no backup either, and the other file may still have one.
      if (where.error().missing()) continue;
      return std::unexpected(failure_text(where.error(), fmt::format("Failed restoring {}: ", name)));
    }
    auto present = has_entry(where->dir, backup_path_for(where->rel));
    if (!present) return std::unexpected(present.error().text);
    if (!*present) continue;
    if (auto err = restore_one(where->dir, where->rel, name)) return std::unexpected(*err);
    notices.push_back(fmt::format("Restored {} from .korvanteth.bak", name));
  }
  if (notices.empty()) notices.emplace_back("No .korvanteth.bak backups found to restore.");
  return notices;
}

bool has_sober_backups(const SoberPaths& paths) {
  for (const fs::path* file : {&paths.config_json, &paths.global_basic_settings}) {
    auto where = locate_in_sober(paths, *file, false);
    // A file that cannot be located, for whatever reason, counts as having no backup here;
    // restore_sober_backups is where a refusal is reported.
    if (where && where->dir.exists(backup_path_for(where->rel))) return true;
  }
  return false;
}

std::string_view restore_button_label(const SoberPaths& paths) {
  return has_sober_backups(paths) ? "Restore .bak" : "No Backup";
}

}  // namespace kv::sober
