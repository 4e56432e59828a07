// A private dbus-daemon for the duration of a test, and a stand-in service
// object on it served by its own thread: how the tests put a fake desktop
// service (file-chooser portal, RealtimeKit) behind the real sd-bus clients.
#pragma once

#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace kv::test {

// Starts dbus-daemon with `argv` (which has it print its address on standard
// output, --print-address=1) into `child` and returns that address, waiting
// up to 10 s for it; empty when it did not start or print one.
inline std::string start_dbus_daemon(const std::vector<std::string>& argv, platform::ChildProcess& child) {
  platform::SpawnOptions opts;
  opts.in = platform::Stream::Null;
  opts.out = platform::Stream::Pipe;
  opts.err = platform::Stream::Null;
  auto started = platform::spawn_process(argv, opts);
  if (!started) return {};
  child = std::move(*started);
  std::string line;
  char c;
  pollfd pfd{child.stdout_fd.get(), POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&pfd, 1, 10000) > 0 && ::read(pfd.fd, &c, 1) == 1) {
    line.push_back(c);
  }
  return line.ends_with('\n') ? line.substr(0, line.size() - 1) : std::string();
}

class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& dir)
      : address_(start_dbus_daemon({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                    "--address=unix:path=" + (dir / "bus").string(), "--print-address=1"},
                                   child_)) {}
  ~PrivateBus() {
    if (child_.running()) {
      child_.signal(SIGTERM);
      (void)child_.wait(std::chrono::milliseconds(5000));
    }
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Kills the daemon at once (SIGKILL): its clients see the connection drop
  // with no goodbye from the bus (no NameOwnerChanged for the names on it).
  void kill() {
    if (!child_.running()) return;
    child_.signal(SIGKILL);
    (void)child_.wait(std::chrono::milliseconds(5000));
  }

  // Empty when the daemon did not start.
  [[nodiscard]] const std::string& address() const { return address_; }

 private:
  platform::ChildProcess child_;
  std::string address_;
};

// A client connection to the bus at `address`; null when it fails.
inline sd_bus* connect_bus(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  return bus;
}

// One object a stand-in service serves.
struct BusObject {
  const char* path;
  const char* interface;
  const sd_bus_vtable* vtable;
  void* userdata;
};

// Owns `name` on the bus and serves its objects on its own thread until
// dropped. `each_turn`, when given, runs on that thread before every turn of
// the loop (a stand-in announces its changes from there).
class BusService {
 public:
  BusService(const std::string& address, const char* name, std::vector<BusObject> objects,
             std::function<void(sd_bus*)> each_turn = {}) {
    bus_ = connect_bus(address);
    if (bus_ == nullptr) return;
    for (const BusObject& o : objects)
      if (sd_bus_add_object_vtable(bus_, nullptr, o.path, o.interface, o.vtable, o.userdata) < 0) return;
    if (sd_bus_request_name(bus_, name, 0) < 0) return;
    ready_ = true;
    const std::uint64_t wait_us = each_turn ? 10'000 : 50'000;
    thread_ = std::thread([this, each_turn = std::move(each_turn), wait_us] {
      while (!stop_) {
        if (each_turn) each_turn(bus_);
        if (sd_bus_process(bus_, nullptr) > 0) continue;
        sd_bus_wait(bus_, wait_us);
      }
    });
  }
  BusService(const std::string& address, const char* name, const char* path, const char* interface,
             const sd_bus_vtable* vtable, void* userdata)
      : BusService(address, name, {BusObject{path, interface, vtable, userdata}}) {}
  ~BusService() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  }
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  [[nodiscard]] bool ready() const { return ready_; }

 private:
  sd_bus* bus_ = nullptr;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kv::test
