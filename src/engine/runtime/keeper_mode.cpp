#include "engine/runtime/keeper_mode.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include "engine/linux_input/uinput_device.h"
#include "engine/runtime/session_watch.h"

namespace kv::engine {
namespace {

using platform::UniqueFd;

std::expected<KeeperDevices, std::string> uinput_devices(const std::filesystem::path& uinput) {
  auto keyboard = create_virtual_keyboard(uinput);
  if (!keyboard) return std::unexpected(keyboard.error());
  auto mouse = create_virtual_mouse(uinput);
  return KeeperDevices{keyboard->take_fd(), mouse ? mouse->take_fd() : UniqueFd()};
}

}  // namespace

std::expected<KeeperExit, std::string> run_keeper(const KeeperOptions& options) {
  if (auto ready = prepare_keeper_folder(options.socket.parent_path()); !ready) return std::unexpected(ready.error());
  // Two keepers started at once (the user unit and a pre-bind) would both
  // remove the socket and bind; the one that lost would hold its devices
  // with no way to reach it. The lock lets exactly one go on.
  auto lock = take_keeper_lock(options.socket);
  if (!lock) return std::unexpected(lock.error());
  const KeeperExit another{
      0, fmt::format("Another keeper already runs for this user ({}); this one exits.", options.socket.string())};
  if (!*lock || query_keeper(options.socket)) return another;
  (void)::unlink(options.socket.c_str());
  auto devices = options.devices ? options.devices() : uinput_devices(options.uinput);
  if (!devices) return std::unexpected(devices.error());
  auto lend = std::make_shared<std::atomic<bool>>(true);
  engine::SessionWatchOptions watch_options;
  watch_options.bus_address = options.session_bus;
  // Started at boot before any log-in, or running on after a log-out: the
  // devices follow whichever session of the user's is current, and are lent
  // to none while there is none.
  watch_options.follow_next_session = true;
  auto watch = engine::SessionWatch::start(
      [lend](const engine::SessionState& state) { lend->store(engine::session_allows_keys(state)); }, watch_options);
  LendGate gate;
  if (watch) {
    gate = [lend] { return lend->load(); };
  } else {
    const std::string line = fmt::format(
        "Session state unknown ({}); the devices are lent whether or not the screen is locked or another user's "
        "session is in front.",
        watch.error());
    if (options.log) {
      options.log(line);
    } else {
      fmt::print(stderr, "[keeper] {}\n", line);
    }
  }
  auto server =
      KeeperServer::bind(options.socket, std::move(devices->keyboard), std::move(devices->mouse), std::move(gate));
  if (!server) return std::unexpected(server.error());
  server->serve();
  return KeeperExit{};
}

}  // namespace kv::engine
