#pragma once

// File work inside a folder that someone else can write: Sober's data folder
// (the sandboxed client writes it), the asset overlay below it, and the
// MangoHud log folder we hand to the sandbox. Whatever is planted there
// (links, FIFOs, devices, huge or sparse files, deep trees) must not make us
// read, write or delete anything outside the folder, nor hang or exhaust us.
//
// The folder's own path is trusted (it comes from our home and our config);
// everything below it is not. Every operation takes a path relative to the
// root, opens the root once and walks each component with openat(O_NOFOLLOW),
// so no link below the root is ever followed: a link where a folder or a file
// is expected is refused with "Refusing to follow a link: <path>". Files are
// opened non-blocking and must be regular files; reads are bounded; new files
// are created exclusively and get their mode before they are renamed into
// place; removal unlinks entries, never what a link points at.

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/unique_fd.h"

namespace kv::platform {

// The error of one contained operation: the system's code (ELOOP for a link
// that was refused, ENOENT for a missing entry, EFBIG for a file over the
// read bound, EFTYPE-like refusals as EINVAL) and one line for the user that
// names the full path.
struct ContainedError {
  std::error_code code;
  std::string text;
  // Set when the operation stopped because of what it found planted (a link,
  // a FIFO or device, an oversized or too deep file, a path that climbs out):
  // `text` is then the whole line to show, not a detail of a failed step.
  bool refusal = false;
  [[nodiscard]] bool refused() const { return refusal; }
  [[nodiscard]] bool missing() const { return code == std::errc::no_such_file_or_directory; }
  [[nodiscard]] bool refused_link() const { return code == std::errc::too_many_symbolic_link_levels; }
};

template <typename T>
using Contained = std::expected<T, ContainedError>;

// Default bounds for what we read from such a folder.
inline constexpr std::uint64_t kMaxSettingsFileBytes = 8ull << 20;  // config.json, GlobalBasicSettings
inline constexpr std::size_t kMaxTreeEntries = 20000;               // a listing stops here
inline constexpr int kMaxTreeDepth = 32;                            // and does not go deeper

// How long a removal may keep at a folder whose entries keep coming back
// (the sandbox adding files as fast as they go, or millions planted): the
// folder is listed again after each batch, at most `max_rounds` times per
// folder, and the whole removal stops after `max_time`.
struct RemoveLimits {
  std::size_t max_rounds = 1024;
  std::chrono::milliseconds max_time{10'000};
};

struct ContainedEntry {
  std::string relative;  // below the listed folder, '/'-separated, bytes as found
  struct stat st {};     // lstat of the entry
};

class ContainedDir {
 public:
  // Opens `root` (an absolute path; links in it are the user's own and are
  // followed). With `create`, missing folders of the root are made first.
  [[nodiscard]] static Contained<ContainedDir> open(const std::filesystem::path& root, bool create = false);

  [[nodiscard]] const std::filesystem::path& root() const noexcept { return root_; }
  // root / rel, for messages.
  [[nodiscard]] std::filesystem::path full(const std::filesystem::path& rel) const { return root_ / rel; }

  // lstat of the entry (a link reports itself). Missing: ENOENT.
  [[nodiscard]] Contained<struct stat> stat(const std::filesystem::path& rel) const;
  // True when an entry of any type sits at `rel` (links count, never followed).
  [[nodiscard]] bool exists(const std::filesystem::path& rel) const;

  // Opens a regular file for reading: non-blocking (a FIFO never blocks),
  // refusing links and anything that is not a regular file. The descriptor
  // is switched back to blocking once the type is known.
  [[nodiscard]] Contained<UniqueFd> open_regular(const std::filesystem::path& rel, struct stat* st = nullptr) const;

  // The whole file, refused when larger than `max_bytes` ("Refusing to read
  // <path>: larger than <n> bytes"), checked with fstat before reading and
  // again while reading, so a file that grows meanwhile is caught too.
  [[nodiscard]] Contained<std::string> read_file(const std::filesystem::path& rel,
                                                 std::uint64_t max_bytes = kMaxSettingsFileBytes,
                                                 struct stat* st = nullptr) const;

  // Makes each missing folder of `rel` (mode 0755 before umask); an existing
  // component must be a real folder, not a link.
  [[nodiscard]] Contained<void> make_dirs(const std::filesystem::path& rel) const;

  // The folder at `rel` itself, opened (read-only, O_DIRECTORY) below its
  // opened parent, with no link anywhere on the way; with `create`, each
  // missing level is made below the level above it, never through a link.
  // Something else in its place is refused ("Refusing to open <path>: not a
  // folder").
  [[nodiscard]] Contained<UniqueFd> open_dir(const std::filesystem::path& rel, bool create = false) const;

  // Writes `data` to "<rel>.korvanteth.tmp" (created exclusively; a stale or
  // planted entry of that name is unlinked first), flushes it, gives it
  // `mode` (default: the mode of the regular file it replaces, else 0666 less
  // the umask; set-id and sticky bits are never given), then renames it over
  // `rel` and flushes the folder. The parent folders are made when missing.
  // On failure `rel` is untouched; the temporary file is removed, except
  // after a failed rename, where it stays with the new bytes.
  // Errors: "Failed to create dir <folder>: …", "Failed to write <temporary
  // file>: …", "Failed to replace <file>: …", or a refusal.
  [[nodiscard]] Contained<void> write_file_atomic(const std::filesystem::path& rel, std::string_view data,
                                                  std::optional<mode_t> mode = std::nullopt) const;

  // Copies the regular file `from` to `to` (both below the root) through
  // write_file_atomic, keeping its permission bits; `from` is bounded by
  // `max_bytes`.
  [[nodiscard]] Contained<void> copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                          std::uint64_t max_bytes = kMaxSettingsFileBytes) const;

  // Renames the entry `from` to `to` (both below the root; a link is moved
  // itself, and an entry at `to` that is not a folder is replaced).
  [[nodiscard]] Contained<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) const;

  // Unlinks one entry that is not a folder (a link is removed itself).
  // Missing: ENOENT.
  [[nodiscard]] Contained<void> remove_file(const std::filesystem::path& rel) const;

  // Removes `rel` and everything below it without following any link; true
  // when something was there. An empty `rel` empties the root itself (the
  // root stays). A folder that does not empty within `limits` is refused
  // with "Stopped removing <path>: it is still changing (entries keep
  // appearing as they are removed)"; what was removed by then stays removed.
  [[nodiscard]] Contained<bool> remove_tree(const std::filesystem::path& rel, const RemoveLimits& limits = {}) const;

  // Every entry below `rel` that is not a folder, folders walked without
  // following links, kMaxTreeDepth deep at most; the walk stops after
  // kMaxTreeEntries entries seen (folders included, so a tree of empty
  // folders cannot keep it busy either). In no particular order. A missing
  // `rel` gives an empty list.
  [[nodiscard]] Contained<std::vector<ContainedEntry>> list_files(const std::filesystem::path& rel = {}) const;

  // The entries directly in folder `rel` (not "." or ".."), lstat each, at
  // most kMaxTreeEntries.
  [[nodiscard]] Contained<std::vector<ContainedEntry>> list_dir(const std::filesystem::path& rel = {}) const;

 private:
  ContainedDir(std::filesystem::path root, UniqueFd fd) : root_(std::move(root)), fd_(std::move(fd)) {}

  struct Parent {
    UniqueFd fd;       // the folder holding the last component
    std::string name;  // the last component
  };
  // Walks every component of `rel` but the last; with `create`, makes the
  // missing ones.
  [[nodiscard]] Contained<Parent> open_parent(const std::filesystem::path& rel, bool create) const;
  // The entry at `rel` (never the root) and its lstat, below its open parent.
  struct Entry {
    Parent parent;
    struct stat st {};
  };
  [[nodiscard]] Contained<Entry> lstat_entry(const std::filesystem::path& rel) const;
  [[nodiscard]] Contained<UniqueFd> open_folder(const std::filesystem::path& rel, bool create) const;
  [[nodiscard]] ContainedError error(const std::filesystem::path& rel, int err) const;
  [[nodiscard]] ContainedError create_failed(const std::filesystem::path& rel, int err) const;

  std::filesystem::path root_;
  UniqueFd fd_;
};

// The components of a relative path, refusing empty text where a name is
// needed, absolute paths, "." and ".." (so a walk can never climb out).
[[nodiscard]] std::expected<std::vector<std::string>, std::string> contained_components(
    const std::filesystem::path& rel);

// True when `text` nests arrays/objects deeper than `max_depth` (strings and
// escapes honoured). A parser given such text is never asked to build it: a
// deep enough document exhausts the stack when it is printed or destroyed.
[[nodiscard]] bool json_nesting_exceeds(std::string_view text, std::size_t max_depth);
inline constexpr std::size_t kMaxJsonDepth = 256;

}  // namespace kv::platform
