#pragma once

#include <functional>
#include <string>

namespace kv::platform {

// Reads `fd` to its end, handing each line (without its newline) to `on_line`.
// A line that is not valid UTF-8 is passed on with the invalid bytes replaced
// by U+FFFD; reading never stops early on one, so a child writing to the pipe
// never meets a closed reader (and SIGPIPE). A trailing "\r" is removed. The
// last line is delivered even without a newline. Returns at end of stream or
// on a read error; does not close `fd`.
void read_lines(int fd, const std::function<void(std::string line)>& on_line);

}  // namespace kv::platform
