/*
 * Reads and replaces whole files with raw POSIX calls, looks programs up on PATH and finds the
 * home folder. System-call failures come back as values: an errno code for file contents, an empty
 * optional for the PATH and home lookups. Errno is captured straight after the failing call,
 * before clean-up can overwrite it.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/text.h"
#include "platform/unique_fd.h"

namespace kv::platform {

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> resolve_on_path(std::string_view name) {
  const char* raw = std::getenv("PATH");
  if (raw == nullptr || name.empty()) return std::nullopt;
  const std::string_view path(raw);
  if (!is_valid_utf8(path)) return std::nullopt;
  std::size_t start = 0;
  // With <= the loop also visits the empty entry after a trailing colon, and it stops because the
  // last pass sets start to size + 1. For "/a::/b" the entries are "/a", an empty one that is
  // skipped, and "/b"; start is then 7, past the size of 6.
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view dir = path.substr(start, end - start);
    if (!dir.empty()) {
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// The temporary file must be on the same file system as `path`, since rename cannot cross from one
// to another, and concurrent writers need different temporary names.
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path,
                                                       const std::filesystem::path& temp_path,
                                                       std::string_view data) {
  UniqueFd fd(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(last_error());
  auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    fd.reset();
    ::unlink(temp_path.c_str());
    return std::unexpected(ec);
  };
  while (!data.empty()) {
    const ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data must be on disk before the rename makes it the file, or a crash
  // could leave an empty file behind the new name.
  if (::fsync(fd.get()) != 0) return fail(last_error());
  // Closing by hand lets a late write error be seen; release() comes first so that the destructor
  // does not close the same number again.
  if (::close(fd.release()) != 0) return fail(last_error());
  if (::rename(temp_path.c_str(), path.c_str()) != 0) {
    const auto ec = last_error();
    ::unlink(temp_path.c_str());
    return std::unexpected(ec);
  }
  // Persist the rename itself; a failure here no longer risks the data.
  const auto parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) ::fsync(dir.get());
  return {};
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(last_error());
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  // A zero return with a null result means the user has no entry. The strings of pw point into
  // buf, so the folder is copied into a path before buf goes.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
      *result->pw_dir != '\0') {
    return std::filesystem::path(result->pw_dir);
  }
  return std::nullopt;
}

}  // namespace kv::platform
