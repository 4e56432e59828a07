#pragma once

// The whole --keeper mode: one keeper per user, holding the virtual devices
// and lending them only while the desktop session may receive keys.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "engine/linux_input/keeper.h"
#include "platform/unique_fd.h"

namespace kv::engine {

struct KeeperDevices {
  platform::UniqueFd keyboard;
  platform::UniqueFd mouse;  // may be invalid
};

struct KeeperOptions {
  std::filesystem::path socket = keeper_socket_path();
  std::filesystem::path uinput = "/dev/uinput";
  // Makes the devices to hold; empty: the virtual keyboard and mouse on `uinput`.
  std::function<std::expected<KeeperDevices, std::string>()> devices;
  // The bus logind answers on; empty: the system bus. The devices are lent
  // only while the user's current session (the graphical one first) is in
  // front and unlocked, as the engine presses keys only then: not before
  // the first log-in, nor for a session that closed or ended, and the next
  // one is followed. Without logind they are lent at any time, and the
  // keeper says so once.
  std::string session_bus;
  // Where that is said; empty: standard error, as "[keeper] <line>".
  std::function<void(const std::string&)> log;
};

// How the keeper mode ended: its exit status and, when another keeper
// already runs, a line saying so.
struct KeeperExit {
  int status = 0;
  std::string note;
};

// The whole --keeper mode: status 0 (with the note) when another keeper
// already runs or answers, status 0 after a Q request; an error text when it
// cannot start. The lock is held from before the devices are made until the
// keeper has shut down.
[[nodiscard]] std::expected<KeeperExit, std::string> run_keeper(const KeeperOptions& options = {});

}  // namespace kv::engine
