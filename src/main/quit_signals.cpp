#include "main/quit_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <utility>

#include "platform/files.h"

namespace kv::main {
namespace {

constexpr std::array kQuitSignals{SIGTERM, SIGINT, SIGHUP};

volatile std::sig_atomic_t g_write_fd = -1;
struct sigaction g_previous[kQuitSignals.size()];

extern "C" void on_quit_signal(int) {
  const int saved = errno;
  const char byte = 'q';
  // A full pipe already says the same.
  (void)!::write(g_write_fd, &byte, 1);
  errno = saved;
}

}  // namespace

std::expected<QuitSignals, std::string> QuitSignals::install() {
  if (g_write_fd >= 0) return std::unexpected("the quit signals are already watched");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(platform::error_text(errno));
  QuitSignals quit;
  quit.read_.reset(fds[0]);
  quit.write_.reset(fds[1]);
  g_write_fd = fds[1];
  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  // Interrupted calls resume; the loop learns of the signal from the pipe.
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kQuitSignals.size(); ++i) {
    if (::sigaction(kQuitSignals[i], &action, &g_previous[i]) != 0) {
      const int err = errno;
      for (std::size_t j = 0; j < i; ++j) (void)::sigaction(kQuitSignals[j], &g_previous[j], nullptr);
      g_write_fd = -1;
      return std::unexpected(platform::error_text(err));
    }
  }
  quit.installed_ = true;
  return quit;
}

QuitSignals::QuitSignals(QuitSignals&& other) noexcept
    : read_(std::move(other.read_)),
      write_(std::move(other.write_)),
      installed_(std::exchange(other.installed_, false)) {}

QuitSignals::~QuitSignals() {
  if (!installed_) return;
  for (std::size_t i = 0; i < kQuitSignals.size(); ++i) (void)::sigaction(kQuitSignals[i], &g_previous[i], nullptr);
  g_write_fd = -1;
}

bool QuitSignals::wait(std::uint64_t ns) const {
  pollfd p{read_.get(), POLLIN, 0};
  const int ms = static_cast<int>((ns + 999'999) / 1'000'000);
  int n;
  do {
    n = ::poll(&p, 1, ms);
  } while (n < 0 && errno == EINTR);
  return n > 0 && (p.revents & POLLIN) != 0;
}

}  // namespace kv::main
