/*
 * Opens the default system bus or, given an address, sets up a client connection step by step. The
 * first failing call skips the rest, and `out` is written only on success.
 */
#include "platform/bus.h"

#include <systemd/sd-bus.h>

namespace kv::platform {

int open_bus(const std::string& address, sd_bus** out) {
  sd_bus* bus = nullptr;
  int r = 0;
  if (address.empty()) {
    r = sd_bus_open_system(&bus);
  } else {
    r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
  }
  if (r < 0) {
    // sd_bus_new may have succeeded before a later step failed, so the half-made connection is
    // released here.
    if (bus != nullptr) sd_bus_unref(bus);
    return r;
  }
  *out = bus;
  return 0;
}

}  // namespace kv::platform
