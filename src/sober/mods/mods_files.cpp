/*
 * Reads and checks files the user chose, and writes our files into Sober's asset overlay. The
 * user's files are opened by their plain path and must be regular and within a size bound, while
 * overlay writes go through the contained folder that `overlay_location` opens. Failures travel as
 * ContainedError until `mods_failure` turns them into text for display.
 */
#include "sober/mods/mods_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_picker.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace kv::mods {

namespace {

// Takes the errno value as an argument, so it is saved before building the strings can change it.
platform::ContainedError user_file_error(const std::filesystem::path& path, int err) {
  return {std::error_code(err, std::generic_category()), path.string() + ": " + std::generic_category().message(err)};
}

platform::ContainedError not_regular(const std::filesystem::path& path) {
  return {std::make_error_code(std::errc::invalid_argument),
          "Refusing to open " + path.string() + ": not a regular file", true};
}

platform::ContainedError too_large(const std::filesystem::path& path, std::uint64_t max_bytes) {
  return {std::make_error_code(std::errc::file_too_large),
          "Refusing to read " + path.string() + ": larger than " + std::to_string(max_bytes) + " bytes", true};
}

}  // namespace

platform::Contained<std::string> read_user_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // Opening without blocking keeps a FIFO with no writer from hanging us, and a terminal does not
  // become our controlling one. The checks below use this descriptor, so they concern the very
  // file that is read.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::unexpected(user_file_error(path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(user_file_error(path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(path));
  // The sign is tested first, because a negative size would become a huge number in the cast.
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return std::unexpected(too_large(path, max_bytes));
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(user_file_error(path, errno));
    }
    if (n == 0) break;
    // The file may have grown since its size was taken, so the bound is checked again before each
    // append. With a bound of 100000, reads of 65536 and 40000 bytes end in an error, not in a
    // cut-off text.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return std::unexpected(too_large(path, max_bytes));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

platform::Contained<void> check_user_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  struct stat st {};
  // A failed stat counts as passed: this check only turns down what it can see is unsuitable, and
  // leaves the error to whoever opens the file.
  if (::stat(path.c_str(), &st) != 0) return {};
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(path));
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return std::unexpected(too_large(path, max_bytes));
  }
  return {};
}

// A refusal's text is returned whole, without the prefix. Otherwise only the system's message
// follows the prefix, as in "Failed writing ArrowCursor.png: Permission denied".
std::string mods_failure(const platform::ContainedError& error, std::string_view prefix) {
  if (error.refused()) return error.text;
  return std::string(prefix) + error.code.message();
}

platform::Contained<sober::SoberLocation> overlay_location(const sober::SoberPaths& paths, bool create) {
  return sober::locate_in_sober(paths, paths.asset_overlay, create);
}

// The folders must exist before the first file is written. Every name receives the same `data`;
// the first failure ends the loop, and files written before it stay in place.
std::expected<void, std::string> write_overlay_files(const sober::SoberPaths& paths, std::string_view folder,
                                                     std::span<const std::string_view> names, std::string_view data,
                                                     std::string_view dir_prefix,
                                                     const std::function<std::string(std::string_view)>& name_prefix) {
  auto overlay = overlay_location(paths, true);
  if (!overlay) return std::unexpected(mods_failure(overlay.error(), dir_prefix));
  const std::filesystem::path rel = overlay->rel / folder;
  if (auto made = overlay->dir.make_dirs(rel); !made) return std::unexpected(mods_failure(made.error(), dir_prefix));
  for (std::string_view name : names) {
    if (auto w = overlay->dir.write_file_atomic(rel / name, data); !w) {
      return std::unexpected(mods_failure(w.error(), name_prefix(name)));
    }
  }
  return {};
}

// For messages only: a file name may hold bytes that are not valid UTF-8, so the result need not
// name the file any more.
std::string display_file_name(const std::filesystem::path& path) {
  return platform::utf8_lossy(path.filename().string());
}

std::optional<std::filesystem::path> pick_file(const PickerSpec& spec) {
  std::vector<std::string> extensions;
  std::string_view rest = spec.extensions;
  while (!rest.empty()) {
    const auto space = rest.find(' ');
    // A space at the front means an empty word, so doubled spaces add nothing: "png  jpg" gives
    // "png" and "jpg".
    if (space != 0) extensions.emplace_back(rest.substr(0, space));
    // The last word has no space after it. Without this break, npos + 1 would wrap to 0, nothing
    // would be removed and the loop would not end.
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return platform::pick_file(spec.title, spec.filter_text, spec.filter_name, extensions);
}

}  // namespace kv::mods
