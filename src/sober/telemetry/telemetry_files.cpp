#include "sober/telemetry/telemetry_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>

#include "platform/text.h"
#include "sober/telemetry/telemetry_parsers.h"

namespace kv::sober {
namespace {

namespace fs = std::filesystem;

// Up to `max` bytes of `fd` from `offset` (fewer at its end); none when a
// read fails.
std::optional<std::string> read_at(int fd, std::uint64_t offset, std::size_t max) {
  std::string out(max, '\0');
  std::size_t got = 0;
  while (got < max) {
    const ssize_t n = ::pread(fd, out.data() + got, max - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

std::uint64_t size_of(const struct stat& st) { return st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0; }

// `text` after its first newline: the whole lines of a read that may have
// started inside one.
std::string_view after_first_newline(std::string_view text) {
  const auto nl = text.find('\n');
  return nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
}

fs::file_time_type modified(const struct stat& st) {
  const auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::file_clock::from_sys(
      std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch)));
}

bool is_frame_log_name(const std::string& name) {
  return name.ends_with(".csv") && !name.ends_with("_summary.csv") && name.size() > 4;
}

}  // namespace

LogFollower::LogFollower(fs::path root, fs::path rel) : root_(std::move(root)), rel_(std::move(rel)) {}

std::optional<platform::ContainedDir> LogFollower::open_root() const {
  auto dir = platform::ContainedDir::open(root_);
  if (!dir) return std::nullopt;
  return std::move(*dir);
}

void LogFollower::start() {
  const auto dir = open_root();
  if (!dir) return;
  const auto st = dir->stat(rel_);
  if (!st || !S_ISREG(st->st_mode)) return;
  size_seen_ = size_of(*st);
  offset_ = size_seen_ > kLogInitialTail ? size_seen_ - kLogInitialTail : 0;
}

void LogFollower::read(std::vector<std::string>& out) {
  const auto dir = open_root();
  if (!dir) return;
  struct stat st {};
  const auto fd = dir->open_regular(rel_, &st);
  if (!fd) return;
  const std::uint64_t size = size_of(st);
  if (size < size_seen_) {
    offset_ = 0;
    lines_.reset();
  }
  size_seen_ = size;
  if (size - offset_ > kLogBacklogLimit) {
    offset_ = size - kLogInitialTail;
    // Landed inside a line unless the byte before is its predecessor's end.
    const auto before = read_at(fd->get(), offset_ - 1, 1);
    lines_.reset(/*dropping=*/!before || *before != "\n");
  }
  const auto bytes = read_at(fd->get(), offset_, static_cast<std::size_t>(std::min<std::uint64_t>(size - offset_, kLogReadPerPass)));
  if (!bytes || bytes->empty()) return;
  offset_ += bytes->size();

  const platform::LineSplitter::Sink take = [&](std::string_view raw) {
    // A line that is not UTF-8 (or was cut inside a character) is read past
    // with its bad bytes replaced, so one broken write never stops the reading.
    const std::string_view line = platform::trim(raw);
    if (line.empty()) return;
    out.push_back(platform::is_valid_utf8(line) ? std::string(line) : platform::utf8_lossy(line));
  };
  lines_.feed(*bytes, take);
  // The partial last line counts as a line; its rest comes as its own.
  lines_.flush(take);
}

std::optional<FrameLogEntry> newest_frame_log(const platform::ContainedDir& folder) {
  auto entries = folder.list_dir();
  if (!entries) return std::nullopt;
  std::optional<FrameLogEntry> newest;
  for (const auto& entry : *entries) {
    if (!S_ISREG(entry.st.st_mode) || !is_frame_log_name(entry.relative)) continue;
    const auto time = modified(entry.st);
    if (!newest || time > newest->time) newest = FrameLogEntry{entry.relative, time, size_of(entry.st)};
  }
  return newest;
}

std::optional<std::string> read_frame_log(const platform::ContainedDir& folder, const fs::path& name) {
  struct stat st {};
  const auto fd = folder.open_regular(name, &st);
  if (!fd) return std::nullopt;
  const std::uint64_t size = size_of(st);
  if (size <= kFrameLogHead + kFrameLogTail) return read_at(fd->get(), 0, static_cast<std::size_t>(size));

  const auto head = read_at(fd->get(), 0, kFrameLogHead);
  if (!head) return std::nullopt;
  const auto header = find_mangohud_header(*head);
  // The header line must end within the head: a cut one names too few columns.
  if (!header || header->end == 0 || (*head)[header->end - 1] != '\n') return std::nullopt;
  // One byte more than the tail, so that a tail starting right at a row keeps it.
  const auto tail = read_at(fd->get(), size - kFrameLogTail - 1, kFrameLogTail + 1);
  if (!tail) return std::nullopt;
  std::string text = head->substr(0, header->end);
  text += after_first_newline(*tail);
  return text;
}

fs::path frame_log_summary(const fs::path& name) {
  fs::path s = name;
  s.replace_filename(name.stem().string() + "_summary.csv");
  return s;
}

}  // namespace kv::sober
