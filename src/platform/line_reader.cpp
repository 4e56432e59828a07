#include "platform/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/text.h"

namespace kv::platform {

void LineSplitter::feed(std::string_view bytes, const Sink& on_line) {
  while (!bytes.empty()) {
    const auto nl = bytes.find('\n');
    const bool ended = nl != std::string_view::npos;
    const std::string_view part = bytes.substr(0, nl);
    bytes = ended ? bytes.substr(nl + 1) : std::string_view();
    if (dropping_) {
      dropping_ = !ended;
      continue;
    }
    const std::size_t room = max_line_ - pending_.size();
    if (part.size() > room) {
      // Cut: what is there is the line, the rest of it goes.
      pending_.append(part.substr(0, room));
      on_line(pending_);
      pending_.clear();
      dropping_ = !ended;
      continue;
    }
    if (!ended) {
      pending_.append(part);
      continue;
    }
    if (pending_.empty()) {
      on_line(part);
    } else {
      pending_.append(part);
      on_line(pending_);
      pending_.clear();
    }
  }
}

void LineSplitter::flush(const Sink& on_line) {
  if (pending_.empty()) return;
  on_line(pending_);
  pending_.clear();
}

void LineSplitter::reset(bool dropping) {
  pending_.clear();
  dropping_ = dropping;
}

std::string clean_line(std::string_view raw) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  return is_valid_utf8(raw) ? std::string(raw) : utf8_lossy(raw);
}

void read_lines(int fd, const std::function<void(std::string line)>& on_line, std::size_t max_line, int stop_fd) {
  LineSplitter splitter(max_line);
  const LineSplitter::Sink emit = [&](std::string_view raw) { on_line(clean_line(raw)); };
  char buf[8192];
  for (;;) {
    if (stop_fd >= 0) {
      pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      const int ready = ::poll(p, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if ((p[1].revents & POLLIN) != 0) break;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    splitter.feed(std::string_view(buf, static_cast<std::size_t>(n)), emit);
  }
  splitter.flush(emit);
}

}  // namespace kv::platform
