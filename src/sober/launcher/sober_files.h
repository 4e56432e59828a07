#pragma once

// Sober's files that we rewrite: one-time backups, crash-safe writes, the
// frame-rate cap inside GlobalBasicSettings_13.xml, and the restore.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/contained_dir.h"
#include "sober/launcher/sober_paths.h"

namespace kv::sober {

inline constexpr std::string_view kBackupSuffix = ".korvanteth.bak";
inline constexpr std::string_view kTempSuffix = ".korvanteth.tmp";
// Where a config.json that is not a JSON object is kept before it is replaced.
inline constexpr std::string_view kInvalidSuffix = ".korvanteth.invalid";

// "<file>.korvanteth.bak" / "<file>.korvanteth.tmp", in the file's folder.
[[nodiscard]] std::filesystem::path backup_path_for(const std::filesystem::path& file);
[[nodiscard]] std::filesystem::path temp_path_for(const std::filesystem::path& file);

// Copies `file` (contents and permissions) to `backup` unless the file is
// missing or the backup already exists. True when a copy was made. The copy
// goes through "<backup>.korvanteth.tmp" and a rename, so a backup is either
// complete or absent.
[[nodiscard]] std::expected<bool, std::string> backup_once(const std::filesystem::path& file,
                                                           const std::filesystem::path& backup);
// Same below a folder the sandbox writes (`file` and `backup` relative to
// `dir`): a link, FIFO or oversized file in place of `file` is refused with
// the refusal as the error; any entry at `backup`, a link too, counts as the
// backup and is never read.
[[nodiscard]] std::expected<bool, std::string> backup_once(const platform::ContainedDir& dir,
                                                           const std::filesystem::path& file,
                                                           const std::filesystem::path& backup);

// Creates the parent folders, writes the bytes to "<file>.korvanteth.tmp",
// flushes them to disk and renames the temporary file over `file`. The
// error names the failed step: "Failed to create dir …", "Failed to write
// <temporary file>: …" or "Failed to replace <file>: …" (the temporary file
// then stays).
[[nodiscard]] std::expected<void, std::string> write_atomic(const std::filesystem::path& file, std::string_view bytes);
// Same below `dir`; a planted temporary file is replaced, never written
// through, and a linked folder on the way is refused.
[[nodiscard]] std::expected<void, std::string> write_atomic(const platform::ContainedDir& dir,
                                                            const std::filesystem::path& file, std::string_view bytes);

// One of Sober's settings files, bounded by platform::kMaxSettingsFileBytes,
// reached from Sober's folder without following a link.
[[nodiscard]] platform::Contained<std::string> read_sober_file(const SoberPaths& paths,
                                                               const std::filesystem::path& file);
// The error line of a contained operation: a refusal is shown as it is,
// any other failure as "<prefix><system error>".
[[nodiscard]] std::string failure_text(const platform::ContainedError& error, std::string_view prefix);

// The value of <int name="FramerateCap">…</int>; none when the file cannot be
// read or holds no parsable value.
[[nodiscard]] std::optional<std::uint32_t> read_framerate_cap(const std::filesystem::path& xml_path);
// The cap of Sober's GlobalBasicSettings_13.xml, read as read_sober_file does.
[[nodiscard]] std::optional<std::uint32_t> read_framerate_cap(const SoberPaths& paths);
// Same on text already read.
[[nodiscard]] std::optional<std::uint32_t> parse_framerate_cap(std::string_view xml);

// Replaces the cap value, or inserts the element before the last
// </Properties>, or returns the text unchanged.
[[nodiscard]] std::string set_framerate_cap(std::string_view xml, std::uint32_t cap);

// Copies each existing backup back over its file (the backups stay).
[[nodiscard]] std::expected<std::vector<std::string>, std::string> restore_sober_backups(const SoberPaths& paths);

// True when config.json or GlobalBasicSettings_13.xml has a backup.
[[nodiscard]] bool has_sober_backups(const SoberPaths& paths);
// Label of the restore control: "Restore .bak" or "No Backup".
[[nodiscard]] std::string_view restore_button_label(const SoberPaths& paths);

}  // namespace kv::sober
