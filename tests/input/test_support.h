#pragma once

// Small helpers shared by the input tests: temporary folders, scoped
// environment variables and reading whole input_event records.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kv::test {

class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "kv-input-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A Linux input_event as written to and read from evdev and uinput.
struct RawEvent {
  std::int64_t sec = 0;
  std::int64_t usec = 0;
  std::uint16_t type = 0;
  std::uint16_t code = 0;
  std::int32_t value = 0;
};
static_assert(sizeof(RawEvent) == 24);

inline void write_event(int fd, std::uint16_t type, std::uint16_t code, std::int32_t value) {
  RawEvent ev{0, 0, type, code, value};
  if (::write(fd, &ev, sizeof ev) != static_cast<ssize_t>(sizeof ev)) std::abort();
}

// Reads the complete records that arrive until the stream has been quiet for
// `quiet_ms`, or for at most `limit_ms` while a writer keeps writing.
inline std::vector<RawEvent> read_events(int fd, int quiet_ms = 200, int limit_ms = 1000) {
  std::vector<RawEvent> out;
  std::string pending;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, quiet_ms) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    while (pending.size() >= sizeof(RawEvent)) {
      RawEvent ev;
      std::memcpy(&ev, pending.data(), sizeof ev);
      out.push_back(ev);
      pending.erase(0, sizeof ev);
    }
  }
  return out;
}

}  // namespace kv::test
