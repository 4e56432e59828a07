#include "sober/mods/mods_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_picker.h"
#include "platform/image.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace kv::sober {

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

// Opens a file named by the user, following links: non-blocking so a FIFO
// never holds us, then refused unless it is a regular file.
platform::Contained<platform::UniqueFd> open_user_file(const std::filesystem::path& path, struct stat* st_out) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::unexpected(user_file_error(path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(user_file_error(path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(path));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(user_file_error(path, errno));
  }
  if (st_out != nullptr) *st_out = st;
  return fd;
}

}  // namespace

platform::Contained<std::string> read_open_file(platform::UniqueFd fd, const struct stat& st,
                                                const std::filesystem::path& path, std::uint64_t max_bytes) {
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
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return std::unexpected(too_large(path, max_bytes));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

// The pick's path below Sober's folder, if it is there: by its own text, or
// by where its folder really is (a path into Sober's folder through a link
// of the user's own, say).
std::optional<std::filesystem::path> below_sober_root(const sober::SoberPaths& paths,
                                                      const std::filesystem::path& path) {
  if (paths.root.empty()) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return std::nullopt;
  if (auto rel = paths.below_root(absolute)) return rel;
  const std::filesystem::path root = std::filesystem::canonical(paths.root, ec);
  if (ec) return std::nullopt;
  const std::filesystem::path folder = std::filesystem::canonical(absolute.parent_path(), ec);
  if (ec) return std::nullopt;
  const std::filesystem::path rel = (folder / absolute.filename()).lexically_relative(root);
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
  return rel;
}

}  // namespace

platform::Contained<platform::UniqueFd> open_picked_file(const sober::SoberPaths& paths,
                                                         const std::filesystem::path& path, struct stat* st) {
  const auto rel = below_sober_root(paths, path);
  if (!rel) return open_user_file(path, st);
  auto root = platform::ContainedDir::open(paths.root);
  if (!root) return std::unexpected(root.error());
  return root->open_regular(*rel, st);
}

platform::Contained<std::string> read_picked_file(const sober::SoberPaths& paths, const std::filesystem::path& path,
                                                  std::uint64_t max_bytes) {
  struct stat st {};
  auto fd = open_picked_file(paths, path, &st);
  if (!fd) return std::unexpected(fd.error());
  return read_open_file(std::move(*fd), st, path, max_bytes);
}

std::expected<platform::Image, std::string> decode_picked_image(const sober::SoberPaths& paths,
                                                                const std::filesystem::path& file,
                                                                const platform::DecodeOptions& options) {
  const auto format = platform::image_format_from_extension(file);
  if (!format) return std::unexpected(std::string("the image format could not be determined from the file extension"));
  auto bytes = read_picked_file(paths, file);
  if (!bytes) return std::unexpected(bytes.error().refused() ? bytes.error().text : bytes.error().code.message());
  return platform::decode_image(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()),
                                *format, options);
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

}  // namespace kv::sober
