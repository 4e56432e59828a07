#include "engine/linux_input/keeper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "engine/runtime/keeper_mode.h"
#include "platform/process.h"
#include "keeper_fixture.h"
#include "support/eventually.h"
#include "test_support.h"

namespace kv::engine {
namespace {

using keeper_fixture::eventually;
using keeper_fixture::memfd;
using keeper_fixture::ServedKeeper;
using platform::UniqueFd;
using test::TempDir;

// One raw exchange: send `request`, return what came back before the close.
std::string raw_exchange(const std::filesystem::path& socket, char request) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket.c_str());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "connect failed";
  // A keeper that refuses may already have closed; then the send fails.
  (void)::send(fd.get(), &request, 1, MSG_NOSIGNAL);
  timeval tv{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[16];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) got += "<timeout>";
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(KeeperSocketPath, FollowsRuntimeDirElseAFolderOfOurOwn) {
  {
    test::ScopedEnv env("XDG_RUNTIME_DIR", "/run/user/1234");
    EXPECT_EQ(keeper_socket_path(), "/run/user/1234/korvanteth-v3-keeper.sock");
  }
  // Never a name straight in /tmp: another user could bind it first.
  const std::string fallback = "/tmp/korvanteth-" + std::to_string(::getuid()) + "/korvanteth-v3-keeper.sock";
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("/run/\xff")}) {
    test::ScopedEnv env("XDG_RUNTIME_DIR", value);
    EXPECT_EQ(keeper_socket_path(), fallback);
    EXPECT_NE(keeper_socket_path().parent_path(), "/tmp");
  }
}

// The fallback folder is used only once it is ours alone; a missing one is
// created private.
TEST(KeeperFolder, OnlyAPrivateFolderOfOursHoldsTheSocket) {
  TempDir dir;
  test::ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"missing: created", [](const fs::path&) {}, ""},
      {"private folder",
       [](const fs::path& p) {
         fs::create_directory(p);
         ::chmod(p.c_str(), 0700);
       },
       ""},
      {"world-writable like /tmp",
       [](const fs::path& p) {
         fs::create_directory(p);
         ::chmod(p.c_str(), 01777);
       },
       "its mode is 1777, not 0700"},
      {"open to others",
       [](const fs::path& p) {
         fs::create_directory(p);
         ::chmod(p.c_str(), 0755);
       },
       "its mode is 0755, not 0700"},
      {"a link to a folder of ours",
       [&](const fs::path& p) {
         fs::create_directory(dir / "real");
         fs::create_directory_symlink(dir / "real", p);
       },
       "it is a link"},
      {"a file", [](const fs::path& p) { std::ofstream(p) << ""; }, "it is not a folder"},
      {"another user's folder",
       [](const fs::path& p) {
         fs::create_directory(p);
         ::chmod(p.c_str(), 0700);
         if (::chown(p.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "chown needs root";
       },
       "it belongs to uid 65534"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir / ("k" + std::to_string(n++));
    c.make(folder);
    auto ready = prepare_keeper_folder(folder);
    auto kept = run_keeper({.socket = folder / "korvanteth-v3-keeper.sock", .devices = [] {
                              return std::expected<KeeperDevices, std::string>(std::unexpected("no devices here"));
                            }, .session_bus = {}, .log = {}});
    if (c.error.empty()) {
      ASSERT_TRUE(ready) << ready.error();
      struct stat st {};
      ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      ASSERT_FALSE(kept);
      EXPECT_EQ(kept.error(), "no devices here");  // went on past the folder and the lock
    } else {
      ASSERT_FALSE(ready);
      EXPECT_EQ(ready.error(), "Cannot use the keeper folder " + folder.string() + ": " + c.error);
      ASSERT_FALSE(kept);
      EXPECT_EQ(kept.error(), ready.error());
      EXPECT_FALSE(fs::exists(folder / "korvanteth-v3-keeper.sock"));
    }
  }
}

TEST(Keeper, ServesBothDevicesAndQuits) {
  TempDir dir;
  const auto sock = dir / "k.sock";
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  UniqueFd pipe_read(pipe_fds[0]);
  ServedKeeper keeper(sock, UniqueFd(pipe_fds[1]), memfd("mouse"));

  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto held = query_keeper(sock);
  ASSERT_TRUE(held) << held.error();
  EXPECT_TRUE(held->keyboard);
  EXPECT_TRUE(held->mouse);
  EXPECT_EQ(raw_exchange(sock, 'P'), "B");

  // The lent keyboard is a duplicate of the keeper's: it writes into the same pipe.
  auto kb = request_keeper_fd('K', sock);
  ASSERT_TRUE(kb) << kb.error();
  ASSERT_EQ(::write(kb->device.get(), "hi", 2), 2);
  char buf[4] = {};
  ASSERT_EQ(::read(pipe_read.get(), buf, sizeof buf), 2);
  EXPECT_STREQ(buf, "hi");

  auto mouse = request_keeper_fd('M', sock);
  ASSERT_TRUE(mouse) << mouse.error();
  ASSERT_EQ(::write(mouse->device.get(), "m", 1), 1);
  struct stat ms {};
  ASSERT_EQ(::fstat(mouse->device.get(), &ms), 0);
  EXPECT_EQ(ms.st_size, 1);

  keeper.stop();
  EXPECT_FALSE(std::filesystem::exists(sock));
  EXPECT_FALSE(query_keeper(sock));
}

TEST(Keeper, KeyboardOnlyAnswersKAndRefusesMouse) {
  TempDir dir;
  const auto sock = dir / "k.sock";
  ServedKeeper keeper(sock, memfd("kb"), UniqueFd());
  auto held = query_keeper(sock);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->keyboard);
  EXPECT_FALSE(held->mouse);
  EXPECT_EQ(raw_exchange(sock, 'M'), "E");
  auto mouse = request_keeper_fd('M', sock);
  ASSERT_FALSE(mouse);
  EXPECT_EQ(mouse.error(), "keeper refused fd request");
  EXPECT_TRUE(request_keeper_fd('K', sock));
}

TEST(Keeper, BadRequestBytesAreClosedWithoutReply) {
  TempDir dir;
  const auto sock = dir / "k.sock";
  ServedKeeper keeper(sock, memfd("kb"), memfd("mouse"));
  for (char bad : {'L', 'N', 'O', 'p', '\0'}) {
    EXPECT_EQ(raw_exchange(sock, bad), "") << static_cast<int>(bad);
    auto fd = request_keeper_fd(bad, sock);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error(), "keeper refused fd request");
  }
  // A client that connects and says nothing is dropped after the time-out,
  // and the keeper keeps serving.
  {
    UniqueFd idle(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, sock.c_str());
    ASSERT_EQ(::connect(idle.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    char b;
    timeval tv{3, 0};
    ::setsockopt(idle.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::recv(idle.get(), &b, 1, 0), 0);
  }
  EXPECT_TRUE(query_keeper(sock));
}

TEST(Keeper, ClientErrorsWithoutKeeper) {
  TempDir dir;
  const auto sock = dir / "absent.sock";
  auto q = query_keeper(sock);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error(), "No such file or directory");
  auto fd = request_keeper_fd('K', sock);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error(), "No such file or directory");
}

TEST(Keeper, BindFailureNamesPathAndReason) {
  TempDir dir;
  const auto sock = dir / "missing" / "k.sock";
  auto server = KeeperServer::bind(sock, memfd("kb"), UniqueFd());
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error(), "Failed to bind keeper socket " + sock.string() + ": No such file or directory");
}

TEST(Keeper, StaleSocketFileIsReplaced) {
  TempDir dir;
  const auto sock = dir / "k.sock";
  std::ofstream(sock) << "stale";
  ServedKeeper keeper(sock, memfd("kb"), UniqueFd());
  EXPECT_TRUE(query_keeper(sock));
}

// ---- peer credentials ------------------------------------------------------

constexpr uid_t kOtherUid = 65534;

// Runs `body` in a child process that switched to another user; returns its
// exit status.
template <typename F>
int as_other_user(F body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 || ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0) {
      ::_exit(100);
    }
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST(KeeperPeer, KeeperIgnoresOtherUsers) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  const auto sock = dir / "k.sock";
  ServedKeeper keeper(sock, memfd("kb"), memfd("mouse"));
  ::chmod(sock.c_str(), 0666);  // let the other user reach it at all
  const int status = as_other_user([&] {
    const std::string got = raw_exchange(sock, 'K');
    if (got == "connect failed") return 2;
    return got.empty() ? 0 : 1;
  });
  EXPECT_EQ(status, 0) << "the keeper answered a foreign user";
  EXPECT_TRUE(query_keeper(sock));
}

TEST(KeeperPeer, ClientsIgnoreKeeperOfOtherUser) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  const auto sock = dir / "k.sock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // A squatter bound the path first and answers like a keeper.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    if (::setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 || ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0) {
      ::_exit(100);
    }
    auto server = KeeperServer::bind(sock, memfd("evil"), memfd("evil"));
    if (!server) ::_exit(101);
    ::chmod(sock.c_str(), 0666);
    (void)::write(ready[1], "r", 1);
    ::close(ready[1]);
    server->serve();
    ::_exit(0);
  }
  ::close(ready[1]);
  char r;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  ::close(ready[0]);

  auto q = query_keeper(sock);
  EXPECT_FALSE(q);
  if (!q) {
    EXPECT_EQ(q.error(), "keeper unavailable");
  }
  auto fd = request_keeper_fd('K', sock);
  EXPECT_FALSE(fd);
  EXPECT_FALSE(prebind_status({dir / "no-node", dir / "no-uinput", sock}).ready);

  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// ---- pre-bind status and ensure_keeper --------------------------------------

TEST(Prebind, StatusRowsInOrder) {
  TempDir dir;
  const auto node = dir / "korvanteth";
  const auto uinput = dir / "uinput";
  const auto sock = dir / "k.sock";
  std::ofstream(node) << "";
  std::ofstream(uinput) << "";

  EXPECT_EQ(prebind_status({node, uinput, sock}),
            (PrebindStatus{"Kernel v2 virtual keyboard + mouse pre-bound", true, true, true, true, false}));
  {
    ServedKeeper both(sock, memfd("kb"), memfd("mouse"));
    EXPECT_EQ(prebind_status({dir / "none", uinput, sock}),
              (PrebindStatus{"Keeper virtual keyboard + mouse pre-bound for Sober", true, true, true, false, true}));
  }
  {
    ServedKeeper kb_only(sock, memfd("kb"), UniqueFd());
    EXPECT_EQ(prebind_status({dir / "none", uinput, sock}),
              (PrebindStatus{"Keeper virtual keyboard pre-bound", true, true, false, false, true}));
  }
  EXPECT_EQ(
      prebind_status({dir / "none", uinput, sock}),
      (PrebindStatus{"/dev/uinput accessible — click Pre-Bind or Launch Sober", false, false, false, false, false}));
  EXPECT_EQ(prebind_status({dir / "none", dir / "none", sock}),
            (PrebindStatus{"Missing /dev/uinput permission (see Diagnostics)", false, false, false, false, false}));
}

// A stand-in for our own executable that records how it was started.
std::filesystem::path fake_executable(const TempDir& dir) {
  const auto exe = dir / "fake-korvanteth";
  std::ofstream(exe) << "#!/bin/sh\n"
                        "printf '%s|' \"$@\" >> '"
                     << (dir / "args").string()
                     << "'\n"
                        "[ -t 1 ] && echo tty >> '"
                     << (dir / "args").string()
                     << "'\n"
                        "out=$(readlink /proc/$$/fd/1); echo \"$out\" >> '"
                     << (dir / "args").string() << "'\n";
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  return exe;
}

TEST(Prebind, EnsureKeeperStartsExecutableWithKeeperFlagAndWaits) {
  TempDir dir;
  const auto exe = fake_executable(dir);
  const auto start = std::chrono::steady_clock::now();
  const PrebindStatus status = ensure_keeper({dir / "none", dir / "none", dir / "k.sock"}, exe);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(status.ready);
  EXPECT_EQ(status.message, "Missing /dev/uinput permission (see Diagnostics)");
  EXPECT_GE(waited, std::chrono::milliseconds(16 * 40));
  EXPECT_LT(waited, std::chrono::seconds(5));
  std::string args;
  (void)test::eventually(
      [&] {
        std::ifstream in(dir / "args");
        args.assign(std::istreambuf_iterator<char>(in), {});
        return args.find('\n') != std::string::npos;
      },
      std::chrono::seconds(2), std::chrono::milliseconds(20));
  EXPECT_EQ(args, "--keeper|/dev/null\n");
}

TEST(Prebind, EnsureKeeperDoesNothingWhenReady) {
  TempDir dir;
  const auto exe = fake_executable(dir);
  const auto node = dir / "korvanteth";
  std::ofstream(node) << "";
  const PrebindStatus status = ensure_keeper({node, dir / "none", dir / "k.sock"}, exe);
  EXPECT_TRUE(status.kernel);
  EXPECT_TRUE(status.ready);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(dir / "args"));
}

TEST(Prebind, EnsureKeeperReturnsAsSoonAsKeeperAnswers) {
  TempDir dir;
  const auto sock = dir / "k.sock";
  // The "executable" here is irrelevant: a keeper appears on its own shortly after.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    auto server = KeeperServer::bind(sock, memfd("kb"), memfd("mouse"));
    if (server) server->serve();
  });
  const auto start = std::chrono::steady_clock::now();
  const PrebindStatus status = ensure_keeper({dir / "none", dir / "none", sock}, fake_executable(dir));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(status.ready);
  EXPECT_TRUE(status.keeper);
  EXPECT_LT(waited, std::chrono::milliseconds(16 * 40));
  EXPECT_TRUE(quit_keeper(sock));
  late.join();
}

// ---- loans: a borrower's keys are released when it lets go or dies ----------

// A device of the keeper's as a pipe: the keeper writes into it, the test
// reads what arrived (never blocking).
struct DevicePipe {
  UniqueFd read_end;
  UniqueFd write_end;
  DevicePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2";
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    (void)::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
  }
  std::string take() const {
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(read_end.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    return got;
  }
};

// (type, code, value) of each 24-byte record.
std::vector<std::array<int, 3>> records_of(const std::string& bytes) {
  std::vector<std::array<int, 3>> out;
  for (std::size_t at = 0; at + sizeof(input_event) <= bytes.size(); at += sizeof(input_event)) {
    input_event ev{};
    std::memcpy(&ev, bytes.data() + at, sizeof ev);
    out.push_back({ev.type, ev.code, ev.value});
  }
  return out;
}

std::string as_string(const std::vector<unsigned char>& bytes) {
  return {bytes.begin(), bytes.end()};
}

TEST(KeeperRelease, AKeyUpForEveryDeclaredCodeThenOneReport) {
  struct Case {
    std::vector<std::uint16_t> codes;
    std::vector<std::array<int, 3>> want;
  };
  const Case cases[] = {
      {{}, {{0, 0, 0}}},
      {{33}, {{1, 33, 0}, {0, 0, 0}}},
      {{30, 33, 272}, {{1, 30, 0}, {1, 33, 0}, {1, 272, 0}, {0, 0, 0}}},
  };
  for (const Case& c : cases) {
    const auto bytes = release_all_records(c.codes);
    EXPECT_EQ(bytes.size(), (c.codes.size() + 1) * 24);
    EXPECT_EQ(records_of(as_string(bytes)), c.want);
  }
  // The defaults are what the virtual devices declare, every button of the mouse included.
  EXPECT_EQ(KeeperKeys{}.mouse, (std::vector<std::uint16_t>{272, 273, 274, 275, 276}));
  const auto keyboard = KeeperKeys{}.keyboard;
  EXPECT_NE(std::ranges::find(keyboard, 33), keyboard.end());
  EXPECT_NE(std::ranges::find(keyboard, 1), keyboard.end());
}

TEST(KeeperLoan, TheDevicesKeysAreReleasedWhenEachLoanEnds) {
  TempDir dir;
  const auto sock = dir / "k.sock";
  DevicePipe keyboard, mouse;
  const KeeperKeys keys{{30, 33}, {272}};
  const std::string keyboard_release = as_string(release_all_records(keys.keyboard));
  const std::string mouse_release = as_string(release_all_records(keys.mouse));
  ServedKeeper keeper(sock, std::move(keyboard.write_end), std::move(mouse.write_end), keys);

  auto kb = request_keeper_fd('K', sock);
  auto ms = request_keeper_fd('M', sock);
  auto kb2 = request_keeper_fd('K', sock);
  ASSERT_TRUE(kb && ms && kb2);
  // While loans stand, every other request is served, and nothing is written.
  EXPECT_TRUE(query_keeper(sock));
  EXPECT_EQ(raw_exchange(sock, 'P'), "B");
  EXPECT_EQ(keyboard.take(), "");
  EXPECT_EQ(mouse.take(), "");

  // The borrower lets go of the keyboard: its keys, and only its, are released.
  kb->connection.reset();
  std::string got;
  ASSERT_TRUE(eventually([&] { return (got += keyboard.take()).size() >= keyboard_release.size(); }));
  EXPECT_EQ(got, keyboard_release);
  EXPECT_TRUE(query_keeper(sock));
  EXPECT_EQ(mouse.take(), "");

  // Each loan ends on its own: the second keyboard loan, then the mouse's.
  kb2->connection.reset();
  got.clear();
  ASSERT_TRUE(eventually([&] { return (got += keyboard.take()).size() >= keyboard_release.size(); }));
  EXPECT_EQ(got, keyboard_release);
  ms->connection.reset();
  got.clear();
  ASSERT_TRUE(eventually([&] { return (got += mouse.take()).size() >= mouse_release.size(); }));
  EXPECT_EQ(got, mouse_release);

  // Queries and refused requests lend nothing and release nothing.
  EXPECT_EQ(raw_exchange(sock, 'L'), "");
  EXPECT_TRUE(query_keeper(sock));
  EXPECT_EQ(keyboard.take(), "");
  EXPECT_EQ(mouse.take(), "");
}

// The borrower killed outright (SIGKILL, a crash): the kernel closes its
// connection, and the keeper releases at once.
TEST(KeeperLoan, ABorrowerKilledOutrightHasItsKeysReleased) {
  TempDir dir;
  const auto sock = dir / "k.sock";
  DevicePipe keyboard;
  const KeeperKeys keys{{33}, {}};
  int go[2], ready[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  // Forked before the keeper's thread exists: the child is a copy of a
  // process with one thread.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char b;
    if (::read(go[0], &b, 1) != 1) ::_exit(2);
    auto loan = request_keeper_fd('K', sock);
    const char r = loan ? 'r' : 'x';
    (void)!::write(ready[1], &r, 1);
    for (;;) ::pause();
  }
  ::close(go[0]);
  ::close(ready[1]);
  UniqueFd go_w(go[1]), ready_r(ready[0]);
  ServedKeeper keeper(sock, std::move(keyboard.write_end), memfd("mouse"), keys);
  ASSERT_EQ(::write(go_w.get(), "g", 1), 1);
  char r = 0;
  ASSERT_EQ(::read(ready_r.get(), &r, 1), 1);
  ASSERT_EQ(r, 'r') << "the child could not borrow the keyboard";
  EXPECT_EQ(keyboard.take(), "");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  const std::string want = as_string(release_all_records(keys.keyboard));
  std::string got;
  ASSERT_TRUE(eventually([&] { return (got += keyboard.take()).size() >= want.size(); }))
      << "nothing released after the borrower died";
  EXPECT_EQ(records_of(got), records_of(want));
}

// Connections are served side by side: one that has not sent its request
// yet holds up nobody (each request used to wait for the one before it,
// for up to its 300 ms).
TEST(KeeperServe, AConnectionWithoutRequestHoldsUpNobody) {
  TempDir dir;
  const auto sock = dir / "k.sock";
  ServedKeeper keeper(sock, memfd("kb"), memfd("mouse"));
  UniqueFd idle(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock.c_str());
  ASSERT_EQ(::connect(idle.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // query_keeper gives up after 250 ms: answered only if served beside the idle one.
  auto held = query_keeper(sock);
  ASSERT_TRUE(held) << held.error();
  auto kb = request_keeper_fd('K', sock);
  EXPECT_TRUE(kb) << kb.error();
  // The idle connection is dropped in its own time, and the keeper serves on.
  char b;
  timeval tv{3, 0};
  ::setsockopt(idle.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(::recv(idle.get(), &b, 1, 0), 0);
  EXPECT_TRUE(query_keeper(sock));
}

}  // namespace
}  // namespace kv::engine
