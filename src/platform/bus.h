#pragma once

// Opening an sd-bus connection: the system bus, or the bus at a given address
// (how the tests put a stand-in service behind the real clients).

#include <systemd/sd-bus.h>

#include <string>
#include <string_view>

namespace kv::platform {

// A started client connection, or a negative errno. The caller owns it
// (sd_bus_flush_close_unref).
[[nodiscard]] int open_bus(const std::string& address, sd_bus** out);

// The match rule for the bus's NameOwnerChanged signals about `name`.
[[nodiscard]] std::string name_owner_changed_match(std::string_view name);

// An sd-bus error that is freed when it goes out of scope.
struct BusError {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&error); }
};

// A failed call's text: the error's message, else its name, else errno `r`'s.
[[nodiscard]] std::string bus_error_text(const sd_bus_error& error, int r);

// The poll events to wait for on the connection's descriptor (POLLIN when
// sd-bus cannot say).
[[nodiscard]] short bus_poll_events(sd_bus* bus);

}  // namespace kv::platform
