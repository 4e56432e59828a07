#include "engine/linux_input/keeper.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "engine/core/key_names.h"
#include "engine/linux_input/raw_syscall.h"
#include "engine/linux_input/uinput_device.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

namespace kv::engine {
namespace {

using platform::UniqueFd;

void set_receive_timeout(int fd, int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A shared or misconfigured runtime folder could let another user bind the
// path first, so both ends only talk to a peer running as our own user.
bool peer_is_own_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel fills in these credentials, so the peer cannot choose them. A failed or short
  // answer counts as a foreign user.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  return cred.uid == ::getuid();
}

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() >= sizeof(addr.sun_path)) return std::unexpected(platform::error_text(ENAMETOOLONG));
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

std::expected<UniqueFd, std::string> connect_keeper(const std::filesystem::path& path, int timeout_ms) {
  auto addr = socket_address(path);
  if (!addr) return std::unexpected(addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(platform::error_text(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return std::unexpected(platform::error_text(errno));
  }
  set_receive_timeout(fd.get(), timeout_ms);
  return fd;
}

bool send_byte(int fd, char byte) {
  // Without MSG_NOSIGNAL, a peer that has already closed would raise SIGPIPE, which ends the
  // process by default.
  return ::send(fd, &byte, 1, MSG_NOSIGNAL) == 1;
}

constexpr std::string_view kSocketName = "korvanteth-v3-keeper.sock";

// $XDG_RUNTIME_DIR when it is set, valid UTF-8 and not empty.
std::optional<std::filesystem::path> runtime_dir() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir == nullptr || *dir == '\0' || !platform::is_valid_utf8(dir)) return std::nullopt;
  return std::filesystem::path(dir);
}

}  // namespace

std::filesystem::path keeper_socket_path() {
  if (auto dir = runtime_dir()) return *dir / kSocketName;
  return std::filesystem::path(fmt::format("/tmp/korvanteth-{}", ::getuid())) / kSocketName;
}

std::expected<void, std::string> prepare_keeper_folder(const std::filesystem::path& folder) {
  if (const auto dir = runtime_dir(); dir && *dir == folder) return {};
  auto fail = [&](const std::string& why) {
    return std::unexpected(fmt::format("Cannot use the keeper folder {}: {}", folder.string(), why));
  };
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(platform::error_text(errno));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail(platform::error_text(errno));
  if (S_ISLNK(st.st_mode)) return fail("it is a link");
  if (!S_ISDIR(st.st_mode)) return fail("it is not a folder");
  if (st.st_uid != ::getuid()) return fail(fmt::format("it belongs to uid {}", st.st_uid));
  if ((st.st_mode & 077) != 0) return fail(fmt::format("its mode is {:04o}, not 0700", st.st_mode & 07777));
  return {};
}

std::expected<UniqueFd, std::string> take_keeper_lock(const std::filesystem::path& socket) {
  const auto path = socket.parent_path() / "korvanteth-v3-keeper.lock";
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(fmt::format("Cannot open the keeper lock {}: {}", path.string(), platform::error_text(errno)));
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return fd;
  if (errno == EWOULDBLOCK) return UniqueFd();
  return std::unexpected(fmt::format("Cannot lock {}: {}", path.string(), platform::error_text(errno)));
}

std::expected<KeeperHeld, std::string> query_keeper(const std::filesystem::path& socket) {
  auto conn = connect_keeper(socket, 250);
  if (!conn) return std::unexpected(conn.error());
  if (!peer_is_own_user(conn->get())) return std::unexpected("keeper unavailable");
  if (!send_byte(conn->get(), 'P')) return std::unexpected(platform::error_text(errno));
  char reply = 0;
  const ssize_t n = ::recv(conn->get(), &reply, 1, 0);
  if (n < 0) return std::unexpected(platform::error_text(errno));
  if (n == 0) return std::unexpected(platform::error_text(ECONNRESET));
  if (reply == 'B') return KeeperHeld{true, true};
  if (reply == 'K') return KeeperHeld{true, false};
  return std::unexpected("keeper unavailable");
}

std::expected<KeeperLoan, std::string> request_keeper_fd(char request, const std::filesystem::path& socket) {
  auto conn = connect_keeper(socket, 400);
  if (!conn) return std::unexpected(conn.error());
  if (!peer_is_own_user(conn->get())) return std::unexpected("keeper refused fd request");
  if (!send_byte(conn->get(), request)) return std::unexpected("keeper refused fd request");

  char data = 0;
  iovec iov{&data, 1};
  alignas(cmsghdr) unsigned char control[64] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(conn->get(), &msg, MSG_CMSG_CLOEXEC);

  // Every descriptor that arrived is owned here, so one we do not use is
  // closed rather than leaked.
  UniqueFd received;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      UniqueFd owned(fd);
      if (!received && c == CMSG_FIRSTHDR(&msg) && i == 0 && fd >= 0) received = std::move(owned);
    }
  }

  if (n == 1 && data == kKeeperSessionAway) return std::unexpected(std::string(kKeeperRefusedAway));
  if (n < 1 || data != 'O') return std::unexpected("keeper refused fd request");
  const cmsghdr* first = CMSG_FIRSTHDR(&msg);
  if (msg.msg_controllen < 16 || first == nullptr || first->cmsg_level != SOL_SOCKET ||
      first->cmsg_type != SCM_RIGHTS || !received) {
    return std::unexpected("no SCM_RIGHTS fd received");
  }
  return KeeperLoan{std::move(received), std::move(*conn)};
}

bool quit_keeper(const std::filesystem::path& socket) {
  auto conn = connect_keeper(socket, 400);
  if (!conn || !peer_is_own_user(conn->get()) || !send_byte(conn->get(), 'Q')) return false;
  char reply = 0;
  // The server acknowledges before it shuts down, so true means the request was accepted, not that
  // the socket file is already gone.
  return ::recv(conn->get(), &reply, 1, 0) == 1 && reply == 'O';
}

PrebindStatus prebind_status() {
  return prebind_status(PrebindPaths{});
}

PrebindStatus prebind_status(const PrebindPaths& paths) {
  // The order sets the priority: the kernel node wins over a keeper, and a keeper over uinput. The
  // flags in each result are ready, keyboard, mouse, kernel and keeper.
  if (UniqueFd node(::open(paths.kernel_node.c_str(), O_RDWR | O_CLOEXEC)); node) {
    return {"Kernel v2 virtual keyboard + mouse pre-bound", true, true, true, true, false};
  }
  if (auto held = query_keeper(paths.socket)) {
    if (held->mouse) return {"Keeper virtual keyboard + mouse pre-bound for Sober", true, true, true, false, true};
    return {"Keeper virtual keyboard pre-bound", true, true, false, false, true};
  }
  // Opening uinput only shows that devices could be made. None exist yet, so ready stays false.
  if (UniqueFd uinput(::open(paths.uinput.c_str(), O_RDWR | O_CLOEXEC)); uinput) {
    return {"/dev/uinput accessible — click Pre-Bind or Launch Sober", false, false, false, false, false};
  }
  return {"Missing /dev/uinput permission (see Diagnostics)", false, false, false, false, false};
}

std::expected<std::filesystem::path, std::string> own_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return exe;
}

PrebindStatus ensure_keeper() {
  auto exe = own_executable();
  if (!exe) {
    // Without a path there is nothing to start, so the present state is reported as it is.
    PrebindStatus status = prebind_status();
    return status;
  }
  return ensure_keeper(PrebindPaths{}, *exe);
}

PrebindStatus ensure_keeper(const PrebindPaths& paths, const std::filesystem::path& executable) {
  PrebindStatus status = prebind_status(paths);
  if (status.ready) return status;
  if (executable.empty()) return prebind_status(paths);
  (void)platform::spawn_detached({executable.string(), "--keeper"});
  // The child receives only --keeper, so `paths` steers the probes here and not the child. The
  // pauses add up to 640 ms, and each probe can add up to 250 ms when a keeper accepts but stays
  // silent.
  for (int i = 0; i < 16; ++i) {
    const timespec pause{0, 40'000'000};
    ::nanosleep(&pause, nullptr);
    status = prebind_status(paths);
    if (status.ready) return status;
  }
  return prebind_status(paths);
}

// ---------------------------------------------------------------------------

std::vector<std::uint16_t> KeeperKeys::default_keyboard() {
  const auto codes = keyboard_key_codes();
  return {codes.begin(), codes.end()};
}

std::vector<std::uint16_t> KeeperKeys::default_mouse() {
  return virtual_mouse_key_codes();
}

std::vector<unsigned char> release_all_records(std::span<const std::uint16_t> codes) {
  static_assert(sizeof(input_event) == kInputEventSize);
  std::vector<input_event> events(codes.size() + 1);
  for (std::size_t i = 0; i < codes.size(); ++i) {
    events[i].type = kEvKey;
    events[i].code = codes[i];
    events[i].value = 0;
  }
  // The last one stays all zero: EV_SYN / SYN_REPORT.
  std::vector<unsigned char> bytes(events.size() * sizeof(input_event));
  std::memcpy(bytes.data(), events.data(), bytes.size());
  return bytes;
}

namespace {

std::uint64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

constexpr std::uint64_t kRequestWait = 300'000'000;

}  // namespace

std::expected<KeeperServer, std::string> KeeperServer::bind(const std::filesystem::path& socket, UniqueFd keyboard,
                                                            UniqueFd mouse, LendGate gate, KeeperKeys keys) {
  auto fail = [&](int err) {
    destroy_uinput_fd(std::move(mouse));
    destroy_uinput_fd(std::move(keyboard));
    return std::unexpected(fmt::format("Failed to bind keeper socket {}: {}", socket.string(), platform::error_text(err)));
  };
  (void)::unlink(socket.c_str());
  auto addr = socket_address(socket);
  if (!addr) return fail(ENAMETOOLONG);
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return fail(errno);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) return fail(errno);
  if (::listen(listener.get(), SOMAXCONN) != 0) {
    const int err = errno;
    (void)::unlink(socket.c_str());
    return fail(err);
  }
  (void)::chmod(socket.c_str(), 0600);

  KeeperServer server;
  server.path_ = socket;
  server.listener_ = std::move(listener);
  server.keyboard_ = std::move(keyboard);
  server.mouse_ = std::move(mouse);
  server.gate_ = std::move(gate);
  server.keyboard_release_ = release_all_records(keys.keyboard);
  server.mouse_release_ = release_all_records(keys.mouse);
  return server;
}

KeeperServer::~KeeperServer() {
  shutdown();
}

void KeeperServer::shutdown() noexcept {
  if (listener_) {
    (void)::unlink(path_.c_str());
    listener_.reset();
  }
  // Destroying the devices releases whatever they hold, whoever borrowed them.
  connections_.clear();
  destroy_uinput_fd(std::move(mouse_));
  destroy_uinput_fd(std::move(keyboard_));
}

void KeeperServer::release_keys(char device) noexcept {
  const int fd = device == 'M' ? mouse_.get() : keyboard_.get();
  const std::vector<unsigned char>& records = device == 'M' ? mouse_release_ : keyboard_release_;
  if (fd < 0 || records.empty()) return;
  // uinput takes whole records and never blocks; a failed write leaves
  // nothing to retry with (the device is gone or broken).
  ssize_t n;
  do {
    n = ::write(fd, records.data(), records.size());
  } while (n < 0 && errno == EINTR);
}

void KeeperServer::accept_one() {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  const int c = ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (c < 0) {
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED) {
      // Out of descriptors and similar: keep serving, but do not spin.
      const timespec pause{0, 10'000'000};
      ::nanosleep(&pause, nullptr);
    }
    return;
  }
  UniqueFd conn(c);
  if (peer.ss_family != AF_UNIX || !peer_is_own_user(conn.get())) return;
  if (connections_.size() >= kMaxConnections) return;
  connections_.push_back({std::move(conn), 0, monotonic_ns() + kRequestWait});
}

void KeeperServer::serve() {
  std::vector<pollfd> fds;
  while (listener_) {
    const std::uint64_t now = monotonic_ns();
    // Requests not made in time are dropped, as are their connections.
    std::erase_if(connections_, [now](const Connection& c) { return c.lent == 0 && c.deadline_ns <= now; });
    int timeout_ms = -1;
    for (const Connection& c : connections_) {
      if (c.lent != 0) continue;
      const auto ms = static_cast<int>((c.deadline_ns - now + 999'999) / 1'000'000);
      timeout_ms = timeout_ms < 0 ? ms : std::min(timeout_ms, ms);
    }
    fds.assign(1, pollfd{listener_.get(), POLLIN, 0});
    for (const Connection& c : connections_) fds.push_back({c.fd.get(), POLLIN | POLLRDHUP, 0});
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0) {
      if (errno != EINTR) {
        const timespec pause{0, 10'000'000};
        ::nanosleep(&pause, nullptr);
      }
      continue;
    }
    // The connections first: entries are only added after this pass, and
    // fds[i + 1] still matches connections_[i].
    std::vector<bool> done(connections_.size(), false);
    for (std::size_t i = 0; i < connections_.size() && listener_; ++i) {
      const short revents = fds[i + 1].revents;
      if (revents == 0) continue;
      Connection& c = connections_[i];
      char buf[64];
      const ssize_t n = ::recv(c.fd.get(), buf, c.lent != 0 ? sizeof buf : 1, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        if ((revents & (POLLHUP | POLLERR)) == 0) continue;
      }
      if (c.lent != 0) {
        // A borrower says nothing once it has its device: anything else than
        // data is the end of the loan.
        if (n > 0) continue;
        release_keys(c.lent);
        done[i] = true;
        continue;
      }
      done[i] = n != 1 || !handle(c, buf[0]);
    }
    if (!listener_) break;  // a Q request shut everything down
    for (std::size_t i = connections_.size(); i-- > 0;) {
      if (done[i]) connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if ((fds[0].revents & POLLIN) != 0) accept_one();
  }
}

bool KeeperServer::handle(Connection& connection, char request) {
  const int conn = connection.fd.get();
  auto send_fd = [conn](int fd) {
    char data = 'O';
    iovec iov{&data, 1};
    // One header for one descriptor: a 20-byte header in a 24-byte buffer.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
    static_assert(sizeof control == 24);
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_len = CMSG_LEN(sizeof(int));
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    return ::sendmsg(conn, &msg, MSG_NOSIGNAL) == 1;
  };

  // Away from the front or behind a lock screen, a borrowed keyboard would
  // type into another user's session or the lock screen.
  if ((request == 'K' || request == 'M') && gate_ && !gate_()) {
    (void)send_byte(conn, kKeeperSessionAway);
    return false;
  }
  switch (request) {
    case 'P':
      (void)send_byte(conn, mouse_ ? 'B' : 'K');
      return false;
    case 'K':
    case 'M': {
      const int fd = request == 'K' ? keyboard_.get() : mouse_.get();
      if (fd < 0) {
        (void)send_byte(conn, 'E');
        return false;
      }
      // Kept from the moment the descriptor may have left: a borrower that
      // got it and died at once still has its keys released.
      connection.lent = request;
      if (!send_fd(fd)) {
        release_keys(request);
        return false;
      }
      return true;
    }
    case 'Q':
      (void)send_byte(conn, 'O');
      shutdown();
      return false;
    default:
      return false;
  }
}

}  // namespace kv::engine
