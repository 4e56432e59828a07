#include "sober/launcher/output_readers.h"

#include <algorithm>
#include <utility>

#include "platform/line_reader.h"

namespace kv::sober {

OutputReaders::~OutputReaders() {
  std::vector<platform::OwnedThread> readers;
  {
    const std::lock_guard lock(mutex_);
    readers.swap(readers_);
  }
  for (platform::OwnedThread& r : readers) r.request_stop();
  // Dropping them joins them.
}

std::expected<void, std::string> OutputReaders::start(platform::UniqueFd fd, std::shared_ptr<LauncherLog> log) {
  if (!fd) return {};
  auto thread = platform::OwnedThread::start(
      kOutputReaderThreadName, [fd = std::move(fd), log = std::move(log)](const platform::ThreadStop& stop) {
        platform::read_lines(
            fd.get(),
            [&](std::string line) {
              if (log) log->push(std::move(line));
            },
            platform::kMaxReadLine, stop.fd());
      });
  if (!thread) return std::unexpected(thread.error());
  std::vector<platform::OwnedThread> ended;
  const std::lock_guard lock(mutex_);
  for (auto it = readers_.begin(); it != readers_.end();) {
    if (it->finished()) {
      ended.push_back(std::move(*it));
      it = readers_.erase(it);
    } else {
      ++it;
    }
  }
  readers_.push_back(std::move(*thread));
  return {};
}

std::size_t OutputReaders::reading() const {
  const std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(readers_.begin(), readers_.end(), [](const platform::OwnedThread& r) { return !r.finished(); }));
}

}  // namespace kv::sober
