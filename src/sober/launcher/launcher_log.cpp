/*
 * Keeps the newest lines in a queue under a mutex, next to a count of all pushes. Because the
 * count never shrinks, each reader can hold its own cursor and fetch only what is new.
 */
#include "sober/launcher/launcher_log.h"

namespace kv::sober {

void LauncherLog::push(std::string line) {
  const std::lock_guard lock(mutex_);
  if (lines_.size() >= kCapacity) lines_.pop_front();
  lines_.push_back(std::move(line));
  ++pushed_;
}

std::vector<std::string> LauncherLog::lines() const {
  const std::lock_guard lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

std::vector<std::string> LauncherLog::take_new(std::uint64_t& cursor) const {
  const std::lock_guard lock(mutex_);
  // pushed_ - lines_.size() is the push count of the oldest held line.
  const std::uint64_t first_held = pushed_ - lines_.size();
  // With 250 pushes and 200 lines held, first_held is 50: a cursor of 30 is raised to 50, and one
  // of 240 yields the last ten lines.
  const std::uint64_t from = cursor < first_held ? first_held : cursor;
  std::vector<std::string> out;
  if (from < pushed_) {
    out.assign(lines_.begin() + static_cast<std::ptrdiff_t>(from - first_held), lines_.end());
  }
  cursor = pushed_;
  return out;
}

std::uint64_t LauncherLog::total_pushed() const {
  const std::lock_guard lock(mutex_);
  return pushed_;
}

}  // namespace kv::sober
