#pragma once

// A focus source over a pipe: the test writes one line per focus change,
// "app_id|wm_class|pid" ("-" for no window), and closes the pipe to make the
// source go away. What the watch does with the source's descriptor is the
// real thing: it polls the read end.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/runtime/focus_watch.h"
#include "platform/unique_fd.h"

namespace kv::test {

class PipeFocusSource final : public engine::FocusSource {
 public:
  PipeFocusSource(engine::FocusSourceKind kind, platform::UniqueFd read_end, std::string first,
                  std::shared_ptr<std::atomic<int>> dispatches, std::vector<engine::FocusWindow> windows = {})
      : kind_(kind), fd_(std::move(read_end)), pending_(std::move(first) + "\n"), dispatches_(std::move(dispatches)),
        windows_(std::move(windows)) {}

  engine::FocusSourceKind kind() const noexcept override { return kind_; }
  int fd() const noexcept override { return fd_.get(); }
  short poll_events() const noexcept override { return POLLIN; }

  std::expected<std::vector<engine::FocusReport>, std::string> dispatch() override {
    if (dispatches_) dispatches_->fetch_add(1);
    char buf[512];
    bool closed = false;
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n > 0) {
        pending_.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      closed = n == 0;
      break;
    }
    std::vector<engine::FocusReport> out;
    std::size_t nl;
    while ((nl = pending_.find('\n')) != std::string::npos) {
      out.push_back(parse(pending_.substr(0, nl)));
      pending_.erase(0, nl + 1);
    }
    if (closed && out.empty()) return std::unexpected(std::string("closed"));
    return out;
  }

  std::optional<std::vector<engine::FocusWindow>> windows() override {
    if (windows_.empty()) return std::nullopt;
    return windows_;
  }

  static engine::FocusReport parse(const std::string& line) {
    engine::FocusReport r;
    if (line == "-") return r;
    r.has_window = true;
    const std::size_t a = line.find('|');
    const std::size_t b = a == std::string::npos ? std::string::npos : line.find('|', a + 1);
    r.window.app_id = line.substr(0, a);
    if (a != std::string::npos) r.window.wm_class = line.substr(a + 1, b == std::string::npos ? b : b - a - 1);
    if (b != std::string::npos) r.window.pid = static_cast<pid_t>(std::atoi(line.c_str() + b + 1));
    return r;
  }

 private:
  engine::FocusSourceKind kind_;
  platform::UniqueFd fd_;
  std::string pending_;
  std::shared_ptr<std::atomic<int>> dispatches_;
  std::vector<engine::FocusWindow> windows_;
};

// A factory handing out a new pipe source each time it is opened while the
// test allows it; the test writes focus changes to the current pipe.
class FakeFocusDesktop {
 public:
  explicit FakeFocusDesktop(engine::FocusSourceKind kind = engine::FocusSourceKind::x11_ewmh) : kind_(kind) {}

  std::string first = "org.vinegarhq.Sober||0";
  std::vector<engine::FocusWindow> windows;
  std::atomic<bool> answers{true};
  std::shared_ptr<std::atomic<int>> dispatches = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> opens{0};

  engine::FocusSourceFactory factory() {
    return {kind_, [this](const engine::FocusEnvironment&) -> engine::FocusOpenResult {
              opens.fetch_add(1);
              if (!answers.load()) return std::unexpected(engine::FocusOpenError{"not answering"});
              int p[2];
              if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
              {
                std::lock_guard lock(mutex_);
                write_.reset(p[1]);
              }
              return std::make_unique<PipeFocusSource>(kind_, platform::UniqueFd(p[0]), first, dispatches, windows);
            }};
  }

  // One focus change, "app_id|wm_class|pid" or "-".
  void focus(const std::string& line) {
    std::lock_guard lock(mutex_);
    const std::string text = line + "\n";
    if (::write(write_.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  }
  // The source goes away (the server closed the connection).
  void vanish() {
    std::lock_guard lock(mutex_);
    write_.reset();
  }

 private:
  engine::FocusSourceKind kind_;
  std::mutex mutex_;
  platform::UniqueFd write_;
};

}  // namespace kv::test
