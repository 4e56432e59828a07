// The keeper's socket messages, both ends, over real Unix sockets:
// - first byte even: a client sends the rest of the input to a running
//   keeper, which must answer only what its protocol allows;
// - first byte odd: a stand-in keeper answers a client's request with the
//   rest of the input, passing as many descriptors as the input asks for;
//   the client may accept a descriptor only after an 'O', and every
//   descriptor that arrived and was not handed back must be closed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "engine/linux_input/keeper.h"
#include "fuzz_input.h"

namespace {

namespace fs = std::filesystem;
using kv::platform::UniqueFd;

fs::path scratch_dir() {
  static const fs::path dir = [] {
    char templ[] = "/tmp/kv-keeper-fuzz-XXXXXX";
    if (::mkdtemp(templ) == nullptr) kv::fuzz::fail("mkdtemp failed");
    return fs::path(templ);
  }();
  return dir;
}

int open_descriptors() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) kv::fuzz::fail("cannot list /proc/self/fd");
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

UniqueFd pipe_end() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) kv::fuzz::fail("pipe2 failed");
  ::close(fds[1]);
  return UniqueFd(fds[0]);
}

// A keeper lending two pipe ends, serving on its own thread for the whole run.
const fs::path& running_keeper() {
  static const fs::path socket = [] {
    const fs::path path = scratch_dir() / "keeper.sock";
    auto server = kv::engine::KeeperServer::bind(path, pipe_end(), pipe_end());
    if (!server) kv::fuzz::fail("keeper did not bind: " + server.error());
    std::thread([s = std::move(*server)]() mutable { s.serve(); }).detach();
    return path;
  }();
  return socket;
}

UniqueFd connect_to(const fs::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    kv::fuzz::fail("cannot connect to " + path.string());
  }
  return fd;
}

void client_to_keeper(std::string_view request) {
  // 'Q' would end the keeper for the rest of the run; its answer is tested
  // by the ordinary tests.
  if (!request.empty() && request.front() == 'Q') return;
  UniqueFd conn = connect_to(running_keeper());
  if (!request.empty() && ::send(conn.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) return;
  ::shutdown(conn.get(), SHUT_WR);

  char reply[8] = {};
  iovec iov{reply, sizeof reply};
  alignas(cmsghdr) unsigned char control[256] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(conn.get(), &msg, MSG_CMSG_CLOEXEC);
  int passed = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      ::close(fd);
      ++passed;
    }
  }
  // Read to the end: the keeper has closed its side once it arrives, so
  // the next input starts from the same set of open descriptors.
  char rest[64];
  while (::recv(conn.get(), rest, sizeof rest, 0) > 0) {
  }
  const char first = request.empty() ? '\0' : request.front();
  const std::string got(reply, n > 0 ? static_cast<std::size_t>(n) : 0);
  std::string want;
  int want_fds = 0;
  if (first == 'P') want = "B";
  if (first == 'K' || first == 'M') {
    want = "O";
    want_fds = 1;
  }
  if (got != want || passed != want_fds) {
    kv::fuzz::fail("request '" + std::string(1, first) + "' answered '" + got + "' with " + std::to_string(passed) +
                   " descriptors");
  }
}

// The stand-in keeper: reads the request byte, then sends `reply` in chunks,
// each carrying the number of descriptors its first byte asks for (0..5).
void stand_in(int listener, std::string reply) {
  const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return;
  char request = 0;
  (void)::recv(conn, &request, 1, 0);
  std::size_t pos = 0;
  while (pos < reply.size()) {
    const std::size_t chunk = std::min<std::size_t>(reply.size() - pos, 1 + (static_cast<unsigned char>(reply[pos]) & 3));
    const int fd_count = static_cast<unsigned char>(reply[pos]) % 6;
    int fds[6];
    for (int i = 0; i < fd_count; ++i) fds[i] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    iovec iov{reply.data() + pos, chunk};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof fds)] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (fd_count > 0) {
      msg.msg_control = control;
      msg.msg_controllen = CMSG_SPACE(fd_count * sizeof(int));
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_len = CMSG_LEN(fd_count * sizeof(int));
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      std::memcpy(CMSG_DATA(c), fds, fd_count * sizeof(int));
    }
    const ssize_t sent = ::sendmsg(conn, &msg, MSG_NOSIGNAL);
    for (int i = 0; i < fd_count; ++i) ::close(fds[i]);
    if (sent <= 0) break;
    pos += static_cast<std::size_t>(sent);
  }
  ::close(conn);
}

void keeper_answers(unsigned char which, std::string_view reply) {
  static const fs::path socket = scratch_dir() / "stand-in.sock";
  static const int listener = [] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    ::unlink(socket.c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
      kv::fuzz::fail("stand-in keeper did not bind");
    }
    return fd;
  }();

  const int before = open_descriptors();
  std::thread peer(stand_in, listener, std::string(reply));
  const char first = reply.empty() ? '\0' : reply.front();
  switch (which % 3) {
    case 0: {
      auto held = kv::engine::query_keeper(socket);
      if (held && first != 'B' && first != 'K') kv::fuzz::fail("held devices believed from '" + std::string(1, first) + "'");
      if (held && held->mouse != (first == 'B')) kv::fuzz::fail("mouse flag does not follow the reply");
      break;
    }
    case 1: {
      auto fd = kv::engine::request_keeper_fd('K', socket);
      if (fd && first != 'O') kv::fuzz::fail("descriptor accepted after '" + std::string(1, first) + "'");
      if (fd && ::fcntl(fd->device.get(), F_GETFD) < 0) kv::fuzz::fail("accepted descriptor is not open");
      break;
    }
    default:
      if (kv::engine::quit_keeper(socket) && first != 'O')
        kv::fuzz::fail("quit acknowledged by '" + std::string(1, first) + "'");
      break;
  }
  peer.join();
  const int after = open_descriptors();
  if (after != before) {
    kv::fuzz::fail("descriptors leaked: " + std::to_string(before) + " before, " + std::to_string(after) + " after");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 4096) return 0;
  const std::string_view rest = kv::fuzz::as_text(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    client_to_keeper(rest);
  } else {
    keeper_answers(data[0] >> 1, rest);
  }
  return 0;
}
