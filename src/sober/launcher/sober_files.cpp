#include "sober/launcher/sober_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace kv::sober {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCapOpen = "<int name=\"FramerateCap\">";
constexpr std::string_view kCapClose = "</int>";
constexpr std::string_view kPropertiesClose = "</Properties>";

fs::path with_suffix(const fs::path& file, std::string_view suffix) {
  fs::path out = file;
  out += std::string(suffix);
  return out;
}

bool exists_no_follow_errors(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Copies the permission bits of `from` onto `to`; best effort.
void copy_permissions(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) == 0) ::chmod(to.c_str(), st.st_mode & 07777);
}

}  // namespace

fs::path backup_path_for(const fs::path& file) { return with_suffix(file, kBackupSuffix); }
fs::path temp_path_for(const fs::path& file) { return with_suffix(file, kTempSuffix); }

std::expected<bool, std::string> backup_once(const fs::path& file, const fs::path& backup) {
  if (!exists_no_follow_errors(file)) return false;
  if (exists_no_follow_errors(backup)) return false;
  auto fail = [&](const std::error_code& ec) {
    return std::unexpected("Failed to back up " + file.string() + ": " + ec.message());
  };
  auto bytes = platform::read_file(file);
  if (!bytes) return fail(bytes.error());
  // Through a temporary twin: a crash mid-copy must not leave a truncated
  // backup, which would then be kept forever as "the original".
  if (auto w = platform::write_file_atomic(backup, temp_path_for(backup), *bytes); !w) return fail(w.error());
  copy_permissions(file, backup);
  return true;
}

std::expected<void, std::string> write_atomic(const fs::path& file, std::string_view bytes) {
  if (file.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return std::unexpected("Failed to create dir " + file.parent_path().string() + ": " + ec.message());
  }
  // Each step reports itself: the message has to name the step that failed,
  // which the error code alone cannot tell.
  const fs::path temp = temp_path_for(file);
  auto write_failed = [&](std::error_code ec) {
    return std::unexpected("Failed to write " + temp.string() + ": " + ec.message());
  };
  platform::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return write_failed(platform::last_error());
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return write_failed(platform::last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // On disk before the rename makes it the file, so a crash cannot leave an
  // empty file under Sober's name.
  if (::fsync(fd.get()) != 0) return write_failed(platform::last_error());
  if (::close(fd.release()) != 0) return write_failed(platform::last_error());
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    return std::unexpected("Failed to replace " + file.string() + ": " + platform::last_error().message());
  }
  return {};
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
    if (close == std::string_view::npos) return std::nullopt;
    if (xml.substr(start, close - start).find('<') == std::string_view::npos) return CapValue{start, close};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> parse_framerate_cap(std::string_view xml) {
  const auto found = find_cap_value(xml);
  if (!found) return std::nullopt;
  std::string_view value = platform::trim(xml.substr(found->start, found->close - found->start));
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint32_t cap = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), cap);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return cap;
}

std::optional<std::uint32_t> read_framerate_cap(const fs::path& xml_path) {
  auto text = platform::read_file(xml_path);
  if (!text) return std::nullopt;
  return parse_framerate_cap(*text);
}

std::string set_framerate_cap(std::string_view xml, std::uint32_t cap) {
  const std::string value = std::to_string(cap);
  if (const auto found = find_cap_value(xml)) {
    std::string out;
    out.reserve(xml.size() + value.size());
    out.append(xml.substr(0, found->start)).append(value).append(xml.substr(found->close));
    return out;
  }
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

// Copies `backup` over `file` through the temporary twin. Empty on success.
std::optional<std::error_code> restore_one(const fs::path& backup, const fs::path& file) {
  auto bytes = platform::read_file(backup);
  if (!bytes) return bytes.error();
  if (auto w = platform::write_file_atomic(file, temp_path_for(file), *bytes); !w) return w.error();
  copy_permissions(backup, file);
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> restore_sober_backups(const SoberPaths& paths) {
  std::vector<std::string> notices;
  const fs::path config_bak = backup_path_for(paths.config_json);
  if (exists_no_follow_errors(config_bak)) {
    if (auto err = restore_one(config_bak, paths.config_json)) {
      return std::unexpected("Failed restoring config.json: " + err->message());
    }
    notices.emplace_back("Restored config.json from .korvanteth.bak");
  }
  const fs::path xml_bak = backup_path_for(paths.global_basic_settings);
  if (exists_no_follow_errors(xml_bak)) {
    if (auto err = restore_one(xml_bak, paths.global_basic_settings)) {
      return std::unexpected("Failed restoring GlobalBasicSettings_13.xml: " + err->message());
    }
    notices.emplace_back("Restored GlobalBasicSettings_13.xml from .korvanteth.bak");
  }
  if (notices.empty()) notices.emplace_back("No .korvanteth.bak backups found to restore.");
  return notices;
}

bool has_sober_backups(const SoberPaths& paths) {
  return exists_no_follow_errors(backup_path_for(paths.config_json)) ||
         exists_no_follow_errors(backup_path_for(paths.global_basic_settings));
}

std::string_view restore_button_label(const SoberPaths& paths) {
  return has_sober_backups(paths) ? "Restore .bak" : "No Backup";
}

}  // namespace kv::sober
