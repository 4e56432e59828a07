#pragma once

// The files the telemetry reads in folders that the sandboxed Sober client
// can write: its latest.log below Sober's data folder and MangoHud's frame
// logs in the folder we hand to the sandbox. Whatever the client plants
// there (a link to one of the user's files, a FIFO, a line or a file without
// end) must give no lines and no rate rather than make us read through it,
// block or grow without bound. Everything goes through platform::ContainedDir
// (no link followed at any component, regular files only, opened without
// blocking), and every read is bounded.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/contained_dir.h"
#include "platform/line_reader.h"

namespace kv::sober {

// At start, only the last 32 KiB of latest.log count as new.
inline constexpr std::uint64_t kLogInitialTail = 32768;
// Read from latest.log in one pass at most; what was appended beyond it is
// read in the next passes.
inline constexpr std::size_t kLogReadPerPass = std::size_t{256} * 1024;
// More unread than this (no client writes that much in a tenth of a second):
// the pass skips to the last 32 KiB, as at start, instead of spending passes
// on a flood.
inline constexpr std::uint64_t kLogBacklogLimit = std::uint64_t{1024} * 1024;
// A frame log is read at its head, for the header line, and its tail, for the
// latest rows (about 3000 of them, more than a second of frames at the
// highest rate counted).
inline constexpr std::size_t kFrameLogHead = std::size_t{16} * 1024;
inline constexpr std::size_t kFrameLogTail = std::size_t{256} * 1024;

// Follows the log at `rel` below `root` from pass to pass. It holds no file
// open between reads.
class LogFollower {
 public:
  LogFollower(std::filesystem::path root, std::filesystem::path rel);

  // Takes the log's current size: only its last kLogInitialTail bytes will
  // count as new.
  void start();
  // Appends the lines added since the last read, trimmed, empty ones dropped;
  // a partial last line counts as a line (its rest then comes as its own).
  // A log that is now smaller was replaced: it is read from its beginning. A
  // missing or refused log gives nothing.
  void read(std::vector<std::string>& out);

 private:
  [[nodiscard]] std::optional<platform::ContainedDir> open_root() const;

  std::filesystem::path root_;
  std::filesystem::path rel_;
  std::uint64_t offset_ = 0;
  std::uint64_t size_seen_ = 0;
  platform::LineSplitter lines_{platform::kMaxReadLine};
};

// A MangoHud frame log directly in its folder: a regular file whose name ends
// in ".csv" and not in "_summary.csv".
struct FrameLogEntry {
  std::filesystem::path name;  // relative to the folder
  std::filesystem::file_time_type time;
  std::uintmax_t size = 0;
};

// The frame log modified last among the regular files of `folder`; links,
// FIFOs and folders named like one do not count.
[[nodiscard]] std::optional<FrameLogEntry> newest_frame_log(const platform::ContainedDir& folder);

// The text of frame log `name` that parse_mangohud_csv needs: the whole file
// when it is small; otherwise its lines up to the header (found in the first
// kFrameLogHead bytes) followed by the whole rows of its last kFrameLogTail
// bytes. None when it cannot be opened as a regular file or a large file has
// no header at its head.
[[nodiscard]] std::optional<std::string> read_frame_log(const platform::ContainedDir& folder,
                                                        const std::filesystem::path& name);

// "<name>.csv" -> "<name>_summary.csv", the file MangoHud writes beside it.
[[nodiscard]] std::filesystem::path frame_log_summary(const std::filesystem::path& name);

}  // namespace kv::sober
