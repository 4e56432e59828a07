#include "sober/launcher/output_readers.h"

#include <utility>

#include "platform/line_reader.h"

namespace kv::sober {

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
  readers_.add(std::move(*thread));
  return {};
}

std::size_t OutputReaders::reading() const { return readers_.unfinished(); }

}  // namespace kv::sober
