#include "sober/mods/mods_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_picker.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace kv::mods {

std::expected<void, std::error_code> write_whole_file(const std::filesystem::path& path, std::string_view data) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(std::error_code(errno, std::generic_category()));
  while (!data.empty()) {
    const ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd.release()) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

std::string display_file_name(const std::filesystem::path& path) {
  return platform::utf8_lossy(path.filename().string());
}

std::optional<std::filesystem::path> pick_file(const PickerSpec& spec) {
  std::vector<std::string> extensions;
  std::string_view rest = spec.extensions;
  while (!rest.empty()) {
    const auto space = rest.find(' ');
    if (space != 0) extensions.emplace_back(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return platform::pick_file(spec.title, spec.filter_text, spec.filter_name, extensions);
}

}  // namespace kv::mods
