#include "sober/telemetry/mangohud_control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/files.h"
#include "platform/text.h"
#include "sober/telemetry/mangohud_peer.h"

namespace kv::sober {
namespace {

constexpr std::string_view kLoggingFinished = "LoggingFinished";
constexpr std::size_t kInboxLimit = 4096;
// Read from the socket in one step at most: MangoHud says a few dozen bytes
// a second, and a peer that floods it must not hold the telemetry's pass.
constexpr std::size_t kDrainPerStep = std::size_t{64} * 1024;
// __SO_ACCEPTCON in the Flags column: the socket listens.
constexpr std::uint32_t kListeningFlag = 0x10000;

// The next white-space separated field of `rest`, which advances past it.
std::string_view next_field(std::string_view& rest) {
  std::size_t i = 0;
  while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
  std::size_t end = i;
  while (end < rest.size() && rest[end] != ' ' && rest[end] != '\t') ++end;
  const std::string_view field = rest.substr(i, end - i);
  rest.remove_prefix(end);
  return field;
}

// A connected stream socket to the abstract address `name`, when the peer
// runs as ourselves and may drive us (see trusted_mangohud_peer).
std::optional<platform::UniqueFd> connect_abstract(const std::string& name, const std::filesystem::path& proc_root) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.size() + 1 > sizeof addr.sun_path) return std::nullopt;
  // Abstract address: a leading NUL, then the name without a terminator.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0 && errno != EINPROGRESS) {
    return std::nullopt;
  }
  // Any local user can create an abstract socket of that name: talk only to
  // a MangoHud that runs as ourselves, in the Sober sandbox or in a process
  // we started. Nothing is sent before both are known.
  ucred cred{};
  socklen_t cred_len = sizeof cred;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) != 0 || cred.uid != ::geteuid()) {
    return std::nullopt;
  }
  if (!trusted_mangohud_peer(proc_root, cred.pid)) return std::nullopt;
  return fd;
}

}  // namespace

std::vector<UnixSocketEntry> parse_listening_sockets(std::string_view text, std::string_view prefix) {
  std::vector<UnixSocketEntry> found;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view rest = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Num RefCount Protocol Flags Type St Inode Path
    (void)next_field(rest);
    (void)next_field(rest);
    (void)next_field(rest);
    const auto flags = platform::parse_integer<std::uint32_t>(next_field(rest), 16);
    (void)next_field(rest);
    (void)next_field(rest);
    const auto inode = platform::parse_integer<std::uint64_t>(next_field(rest), 10);
    const std::string_view path = platform::trim(rest);
    if (!flags || !inode || !(*flags & kListeningFlag)) continue;
    if (!path.starts_with('@')) continue;
    const std::string_view name = path.substr(1);
    if (!name.starts_with(prefix)) continue;
    found.push_back({std::string(name), *inode});
  }
  return found;
}

MangohudControl::MangohudControl(Options options) : options_(std::move(options)) {}

bool MangohudControl::collect_overdue(Clock::time_point now) const noexcept {
  return collecting() && now - since_ >= options_.collect_timeout;
}

void MangohudControl::step(Clock::time_point now) {
  if (!fd_) {
    if (last_search_ && now - *last_search_ < options_.search_interval) return;
    last_search_ = now;
    try_connect(now);
    if (!fd_) return;
  }
  drain();
  if (!fd_) return;
  switch (phase_) {
    case Phase::logging:
      if (now - since_ >= current_cycle_) {
        finished_ = false;
        stop_wall_ = std::filesystem::file_time_type::clock::now();
        send(":logging=0;");
        phase_ = Phase::stopping;
        since_ = now;
      }
      break;
    case Phase::stopping:
      if (finished_) {
        phase_ = Phase::collecting;
        since_ = now;
      } else if (now - since_ >= options_.stop_timeout) {
        // Logging was not on (switched off by its own hot key, or never
        // started): start it and try again.
        resume(now, /*had_frames=*/false);
      }
      break;
    case Phase::collecting:
      break;
  }
}

void MangohudControl::file_written(Clock::time_point now) {
  if (!fd_ || phase_ != Phase::stopping) return;
  phase_ = Phase::collecting;
  since_ = now;
}

void MangohudControl::resume(Clock::time_point now, bool had_frames) {
  if (!fd_) return;
  current_cycle_ = had_frames ? options_.cycle : options_.cycle / 2;
  finished_ = false;
  send(":logging=1;");
  phase_ = Phase::logging;
  since_ = now;
}

bool MangohudControl::stop_logging(std::chrono::milliseconds limit) {
  if (!fd_) return false;
  if (phase_ == Phase::logging) {
    finished_ = false;
    stop_wall_ = std::filesystem::file_time_type::clock::now();
    send(":logging=0;");
  } else if (phase_ == Phase::collecting) {
    return true;
  }
  const auto deadline = Clock::now() + limit;
  while (fd_ && !finished_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd_.get(), POLLIN, 0};
    const int rc = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno != EINTR) return false;
    if (rc > 0) drain();
  }
  if (!fd_) return false;
  phase_ = Phase::collecting;
  return true;
}

void MangohudControl::try_connect(Clock::time_point now) {
  auto table = platform::read_file(options_.proc_root / "net" / "unix");
  if (!table) return;
  // Several MangoHud instances (one per process that presents frames): the
  // one created last is the likeliest to be the game's window.
  auto sockets = parse_listening_sockets(*table, options_.prefix);
  std::ranges::sort(sockets, [](const auto& a, const auto& b) { return a.inode > b.inode; });
  for (const auto& candidate : sockets) {
    if (auto fd = connect_abstract(candidate.name, options_.proc_root)) {
      fd_ = std::move(*fd);
      name_ = candidate.name;
      inbox_.clear();
      // Logging may already run (autostart_log); starting it again does nothing.
      resume(now, /*had_frames=*/false);
      return;
    }
  }
}

void MangohudControl::drain() {
  char buf[4096];
  // What is left beyond the bound stays in the socket for the next step.
  for (std::size_t taken = 0; taken < kDrainPerStep;) {
    const ssize_t n = ::recv(fd_.get(), buf, std::min(sizeof buf, kDrainPerStep - taken), MSG_DONTWAIT);
    if (n > 0) {
      taken += static_cast<std::size_t>(n);
      inbox_.append(buf, static_cast<std::size_t>(n));
      take_answers();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // End of stream (MangoHud's process ended) or a broken connection.
    disconnect();
    return;
  }
}

void MangohudControl::take_answers() {
  // 0.6.8 sends ":LoggingFinished" without the closing ';': look for the word.
  if (const auto at = inbox_.rfind(kLoggingFinished); at != std::string::npos) {
    finished_ = true;
    inbox_.erase(0, at + kLoggingFinished.size());
  }
  // Only the start of a word cut between two reads needs keeping.
  if (inbox_.size() > kInboxLimit) inbox_.erase(0, inbox_.size() - kLoggingFinished.size());
}

void MangohudControl::send(std::string_view command) {
  std::size_t done = 0;
  while (done < command.size()) {
    const ssize_t n = ::send(fd_.get(), command.data() + done, command.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A few bytes that do not fit an empty socket buffer mean a peer that
    // reads nothing: give it up and look again later.
    disconnect();
    return;
  }
}

void MangohudControl::disconnect() {
  fd_.reset();
  name_.clear();
  inbox_.clear();
  finished_ = false;
  phase_ = Phase::logging;
}

}  // namespace kv::sober
