#pragma once

// The shared log of launch notices and Sober's console output. Written by the
// GUI thread and the pipe readers of each launch, read by the GUI and by the
// telemetry thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace kv::sober {

class LauncherLog {
 public:
  static constexpr std::size_t kCapacity = 200;

  // Appends a line; when full, the oldest line goes first.
  void push(std::string line);

  // Copy of the held lines, oldest first.
  [[nodiscard]] std::vector<std::string> lines() const;

  // Lines pushed since `cursor` (a count of pushes ever made), oldest first,
  // and advances `cursor` past them. Keeps working after the ring is full;
  // lines that fell out of the ring before they were asked for are lost.
  [[nodiscard]] std::vector<std::string> take_new(std::uint64_t& cursor) const;

  // Number of lines ever pushed.
  [[nodiscard]] std::uint64_t total_pushed() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
  std::uint64_t pushed_ = 0;
};

}  // namespace kv::sober
