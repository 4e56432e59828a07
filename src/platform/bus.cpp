#include "platform/bus.h"

#include <fmt/format.h>
#include <poll.h>
#include <systemd/sd-bus.h>

#include "platform/files.h"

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

std::string name_owner_changed_match(std::string_view name) {
  return fmt::format(
      "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
      "member='NameOwnerChanged',arg0='{}'",
      name);
}

std::string bus_error_text(const sd_bus_error& error, int r) {
  if (error.message != nullptr) return error.message;
  if (error.name != nullptr) return error.name;
  return error_text(r < 0 ? -r : r);
}

short bus_poll_events(sd_bus* bus) {
  const int events = sd_bus_get_events(bus);
  return events < 0 ? static_cast<short>(POLLIN) : static_cast<short>(events);
}

}  // namespace kv::platform
