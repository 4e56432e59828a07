/*
 * Splits a byte stream into lines: each read is appended to a pending buffer, finished lines are
 * cut from it, and the unfinished tail waits for more data.
 */
#include "platform/line_reader.h"

#include <unistd.h>

#include <cerrno>

#include "platform/text.h"

namespace kv::platform {

void read_lines(int fd, const std::function<void(std::string line)>& on_line) {
  std::string pending;
  char buf[8192];
  auto emit = [&](std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    on_line(is_valid_utf8(raw) ? std::string(raw) : utf8_lossy(raw));
  };
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      emit(std::string_view(pending).substr(start, nl - start));
    }
    // Keeps the tail for the next read: after "ab\ncd", start is 3 and "cd" stays.
    pending.erase(0, start);
  }
  if (!pending.empty()) emit(pending);
}

}  // namespace kv::platform
