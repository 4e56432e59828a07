#pragma once

// Small file helpers shared by the overlay writers.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/stat.h>

#include "platform/contained_dir.h"
#include "platform/image.h"
#include "sober/launcher/sober_paths.h"

namespace kv::sober {

// The largest font, sound or picture the user may pick, and the largest
// converted sound we take from ffmpeg.
inline constexpr std::uint64_t kMaxUserFileBytes = 256ull << 20;

// A file the user picked, opened for reading. Sober's folder is the
// sandbox's to write, so a pick below it (by its path, or by where its
// folder really lies) is reached from Sober's folder through the contained
// walk: no link anywhere on the way or in its place, a regular file only.
// A pick elsewhere is the user's own choice: links are followed, and it is
// opened without blocking, so a FIFO or a device is refused as not a
// regular file before anything waits on it. A missing file gives ENOENT.
[[nodiscard]] platform::Contained<platform::UniqueFd> open_picked_file(const sober::SoberPaths& paths,
                                                                       const std::filesystem::path& path,
                                                                       struct stat* st = nullptr);

// The rest of an opened regular file (`st` its fstat), bounded by `max_bytes`;
// `path` names it in errors.
[[nodiscard]] platform::Contained<std::string> read_open_file(platform::UniqueFd fd, const struct stat& st,
                                                              const std::filesystem::path& path,
                                                              std::uint64_t max_bytes = kMaxUserFileBytes);

// The whole picked file, bounded by `max_bytes`.
[[nodiscard]] platform::Contained<std::string> read_picked_file(const sober::SoberPaths& paths,
                                                                const std::filesystem::path& path,
                                                                std::uint64_t max_bytes = kMaxUserFileBytes);

// A picked picture read as read_picked_file does and decoded, the format
// taken from its extension. The error is a plain reason (a refusal as it
// is, the system's reason for a file that cannot be read).
[[nodiscard]] std::expected<platform::Image, std::string> decode_picked_image(const sober::SoberPaths& paths,
                                                                              const std::filesystem::path& file,
                                                                              const platform::DecodeOptions& options);

// The error line of a contained operation in the Mods page's words: a
// refusal as it is, any other failure as "<prefix><system error>".
[[nodiscard]] std::string mods_failure(const platform::ContainedError& error, std::string_view prefix = {});

// The asset overlay for contained work: reached from Sober's folder without
// following a link (a linked "data", "sober" or "asset_overlay" folder is
// refused), so that nothing we write, list or delete there lands outside.
// With `create`, Sober's folder is made when missing (the overlay itself is
// made by the writer that needs it).
[[nodiscard]] platform::Contained<sober::SoberLocation> overlay_location(const sober::SoberPaths& paths, bool create);

// Makes `folder` (below the overlay) and writes `data` to each of `names` in
// it. The error is "<prefix><system error>" or a refusal; `dir_prefix` is the
// prefix when the folder cannot be made, and `name_prefix(name)` when a file
// cannot be written.
[[nodiscard]] std::expected<void, std::string> write_overlay_files(
    const sober::SoberPaths& paths, std::string_view folder, std::span<const std::string_view> names,
    std::string_view data, std::string_view dir_prefix,
    const std::function<std::string(std::string_view name)>& name_prefix);

// The last component of a path as text (invalid UTF-8 replaced; empty when
// the path has none).
[[nodiscard]] std::string display_file_name(const std::filesystem::path& path);

// A picker's arguments (see platform::pick_file).
struct PickerSpec {
  std::string_view title;
  std::string_view filter_text;
  std::string_view filter_name;
  std::string_view extensions;  // separated by spaces
};

// Asks the user for a file with platform::pick_file.
[[nodiscard]] std::optional<std::filesystem::path> pick_file(const PickerSpec& spec);

}  // namespace kv::sober
