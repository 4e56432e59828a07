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

#include "platform/contained_dir.h"
#include "sober/launcher/sober_paths.h"

namespace kv::mods {

// The largest font, sound or picture the user may pick, and the largest
// converted sound we take from ffmpeg.
inline constexpr std::uint64_t kMaxUserFileBytes = 256ull << 20;

// A file the user picked (a link is followed: the path is the user's own
// choice): refused unless it is a regular file of at most `max_bytes`, so a
// FIFO or a device never blocks us and a huge file is not read whole. A
// missing file gives ENOENT.
[[nodiscard]] platform::Contained<std::string> read_user_file(const std::filesystem::path& path,
                                                              std::uint64_t max_bytes = kMaxUserFileBytes);
// The same checks without reading; a missing file passes (its reader
// reports it).
[[nodiscard]] platform::Contained<void> check_user_file(const std::filesystem::path& path,
                                                        std::uint64_t max_bytes = kMaxUserFileBytes);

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

}  // namespace kv::mods
