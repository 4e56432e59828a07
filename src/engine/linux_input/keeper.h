#pragma once

// The keeper: a small background process (`korvanteth --keeper`) that holds
// the virtual keyboard and mouse for as long as it lives, and lends
// duplicates of their descriptors to engine runs over a Unix socket. Plus the
// clients of that socket and the pre-bind status built on it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace kv::engine {

// $XDG_RUNTIME_DIR/korvanteth-v3-keeper.sock, else the socket in a folder of
// our own: /tmp/korvanteth-<uid>/korvanteth-v3-keeper.sock. Never a name
// straight in /tmp, where another user could take it first.
[[nodiscard]] std::filesystem::path keeper_socket_path();

// Makes sure `folder` can hold the keeper's socket and lock: the session's
// $XDG_RUNTIME_DIR is private by definition; any other folder is created
// (mode 0700) when missing and must then be a real folder (not a link) owned
// by our user with mode 0700.
[[nodiscard]] std::expected<void, std::string> prepare_keeper_folder(const std::filesystem::path& folder);

// The lock that keeps one keeper per user: an exclusive flock on
// "korvanteth-v3-keeper.lock" beside the socket, held as long as the
// descriptor is open. An invalid descriptor when another keeper holds it.
[[nodiscard]] std::expected<platform::UniqueFd, std::string> take_keeper_lock(const std::filesystem::path& socket);

struct KeeperHeld {
  bool keyboard = false;
  bool mouse = false;
};

// Asks a running keeper which devices it holds (request P). Only a keeper
// running as our own user is believed.
[[nodiscard]] std::expected<KeeperHeld, std::string> query_keeper(
    const std::filesystem::path& socket = keeper_socket_path());

// A borrowed device: its descriptor and the connection it came over. The
// keeper releases every key of the device once the connection closes, so
// the borrower keeps it open exactly as long as it writes to the device; if
// the borrower dies, the kernel closes it.
struct KeeperLoan {
  platform::UniqueFd device;
  platform::UniqueFd connection;
};

// Borrows a device descriptor (request 'K' or 'M').
[[nodiscard]] std::expected<KeeperLoan, std::string> request_keeper_fd(
    char request, const std::filesystem::path& socket = keeper_socket_path());

// Asks a running keeper to quit (request Q); true when it acknowledged.
bool quit_keeper(const std::filesystem::path& socket = keeper_socket_path());

struct PrebindStatus {
  std::string message;
  bool ready = false;
  bool keyboard = false;
  bool mouse = false;
  bool kernel = false;
  bool keeper = false;
  bool operator==(const PrebindStatus&) const = default;
};

// Where the pre-bind probes look; the defaults are the real locations.
struct PrebindPaths {
  std::filesystem::path kernel_node = "/dev/korvanteth";
  std::filesystem::path uinput = "/dev/uinput";
  std::filesystem::path socket = keeper_socket_path();
};

// Never fails; every file it opens is closed again at once.
[[nodiscard]] PrebindStatus prebind_status();
[[nodiscard]] PrebindStatus prebind_status(const PrebindPaths& paths);

// Makes sure persistent devices exist: starts this same executable with
// --keeper (detached, streams on /dev/null) when nothing is ready and waits
// up to 16 × 40 ms for it.
[[nodiscard]] PrebindStatus ensure_keeper();
[[nodiscard]] PrebindStatus ensure_keeper(const PrebindPaths& paths, const std::filesystem::path& executable);

// The running program's executable (/proc/self/exe), when known.
[[nodiscard]] std::expected<std::filesystem::path, std::string> own_executable();

// The reply to K or M while the devices are not lent (see LendGate).
inline constexpr char kKeeperSessionAway = 'S';
inline constexpr std::string_view kKeeperRefusedAway =
    "keeper refused fd request: its session is not in front or is locked";

// Whether the devices may be lent right now; asked at every K and M request.
using LendGate = std::function<bool()>;

// The key codes each held device declares: what the keeper releases on it
// when a loan ends. The defaults are those of the virtual keyboard and mouse.
struct KeeperKeys {
  std::vector<std::uint16_t> keyboard = default_keyboard();
  std::vector<std::uint16_t> mouse = default_mouse();

  [[nodiscard]] static std::vector<std::uint16_t> default_keyboard();
  [[nodiscard]] static std::vector<std::uint16_t> default_mouse();
};

// The events that let go of every one of `codes` on a device: a key-up for
// each, then one SYN_REPORT, as 24-byte input_event records. The input core
// drops the key-up of a key that is not down, and a report with nothing
// before it, so written to a uinput device they release exactly the keys
// that are down and nothing else reaches any reader.
[[nodiscard]] std::vector<unsigned char> release_all_records(std::span<const std::uint16_t> codes);

// The serving side, separated from device creation so that any descriptors
// can be lent.
class KeeperServer {
 public:
  // Removes a stale socket file, binds, listens and sets mode 0600. On a
  // failed bind the devices are destroyed (mouse first) and the text is
  // "Failed to bind keeper socket <path>: <reason>". With a `gate`, K and M
  // are answered with kKeeperSessionAway and no descriptor while it says no.
  [[nodiscard]] static std::expected<KeeperServer, std::string> bind(const std::filesystem::path& socket,
                                                                     platform::UniqueFd keyboard,
                                                                     platform::UniqueFd mouse, LendGate gate = {},
                                                                     KeeperKeys keys = {});
  KeeperServer(KeeperServer&&) noexcept = default;
  KeeperServer& operator=(KeeperServer&&) noexcept = default;
  ~KeeperServer();

  // Serves every connection at once until a Q request; then removes the
  // socket file, closes it and destroys the devices. A connection that
  // borrowed a device stays open for as long as its borrower keeps it; when
  // it closes (the borrower let go or died) every key of that device that is
  // down is released. A connection that sends no request within 300 ms is
  // dropped; at most kMaxConnections are open at a time.
  void serve();

  static constexpr std::size_t kMaxConnections = 64;

 private:
  struct Connection {
    platform::UniqueFd fd;
    char lent = 0;  // 'K' or 'M' once a device was lent over it
    std::uint64_t deadline_ns = 0;  // for its request, while nothing is lent
  };

  KeeperServer() = default;
  void accept_one();
  // Answers the request on `conn`; false when the connection is done.
  bool handle(Connection& conn, char request);
  void release_keys(char device) noexcept;
  void shutdown() noexcept;

  std::filesystem::path path_;
  platform::UniqueFd listener_;
  platform::UniqueFd keyboard_;
  platform::UniqueFd mouse_;
  LendGate gate_;
  std::vector<unsigned char> keyboard_release_;
  std::vector<unsigned char> mouse_release_;
  std::vector<Connection> connections_;
};

}  // namespace kv::engine
