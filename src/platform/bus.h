#pragma once

// Opening an sd-bus connection: the system bus, or the bus at a given address
// (how the tests put a stand-in service behind the real clients).

#include <string>

struct sd_bus;

namespace kv::platform {

// A started client connection, or a negative errno. The caller owns it
// (sd_bus_flush_close_unref).
[[nodiscard]] int open_bus(const std::string& address, sd_bus** out);

}  // namespace kv::platform
