#include "diagnostics/system_root.h"

#include <fcntl.h>

#include <cstdlib>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace kv::diagnostics {

// Joining with an absolute right side would discard `root`, so leading slashes go first: "/tmp/t"
// and "/proc/x" give "/tmp/t/proc/x".
std::filesystem::path under_root(const std::filesystem::path& root, std::string_view absolute) {
  while (!absolute.empty() && absolute.front() == '/') absolute.remove_prefix(1);
  return root / std::filesystem::path(absolute);
}

std::optional<std::string> read_trimmed(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) return std::nullopt;
  return platform::utf8_lossy(platform::trim(*bytes));
}

// O_NOCTTY keeps a terminal node from becoming our controlling terminal.
bool opens_read_write(const std::filesystem::path& path) {
  // O_NONBLOCK: a device node must never hold the audit up in open().
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  return static_cast<bool>(fd);
}

std::optional<std::string> utf8_env(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !platform::is_valid_utf8(raw)) return std::nullopt;
  return std::string(raw);
}

}  // namespace kv::diagnostics
