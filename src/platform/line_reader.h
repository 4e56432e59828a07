#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kv::platform {

// Cuts a byte stream that arrives in pieces into lines of at most
// `max_line` bytes, holding no more than that in between. A longer line is
// handed on as its first `max_line` bytes as soon as they are there, and the
// rest of it, up to its newline, is dropped. Each piece is searched for
// newlines once, so the cost is linear in what arrives, however long a line
// runs. Lines come without their "\n".
class LineSplitter {
 public:
  using Sink = std::function<void(std::string_view line)>;

  explicit LineSplitter(std::size_t max_line) : max_line_(max_line) {}

  // Hands every line that `bytes` completes to `on_line`.
  void feed(std::string_view bytes, const Sink& on_line);
  // Hands on the partial line held, as a line of its own; what follows
  // starts a new line. Inside a cut line, its rest is still dropped.
  void flush(const Sink& on_line);
  // Forgets the partial line; with `dropping`, what follows up to the next
  // newline is dropped (a read that starts inside a line).
  void reset(bool dropping = false);

  // The bytes held for the partial line (never more than `max_line`).
  [[nodiscard]] std::size_t pending_size() const noexcept { return pending_.size(); }

 private:
  std::size_t max_line_;
  std::string pending_;
  bool dropping_ = false;
};

// The longest line read_lines hands on.
inline constexpr std::size_t kMaxReadLine = 8192;

// A line as read_lines hands it on: a trailing "\r" removed and bytes that
// are not valid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string clean_line(std::string_view raw);

// Reads `fd` to its end, handing each line (without its newline) to `on_line`.
// A line that is not valid UTF-8 is passed on with the invalid bytes replaced
// by U+FFFD; reading never stops early on one, so a child writing to the pipe
// never meets a closed reader (and SIGPIPE). A trailing "\r" is removed. A
// line longer than `max_line` bytes is cut there and its rest dropped, so a
// writer without newlines costs bounded memory. The last line is delivered
// even without a newline. Returns at end of stream or on a read error, or
// once `stop_fd` (when given) turns readable; does not close `fd`.
void read_lines(int fd, const std::function<void(std::string line)>& on_line, std::size_t max_line = kMaxReadLine,
                int stop_fd = -1);

}  // namespace kv::platform
