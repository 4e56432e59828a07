#pragma once

// The run's key bindings, resolved from the configuration's names once per
// start (and once per live change): the kernel module's record, the worker's
// settings, the key release before the worker owns the devices and the
// trigger watcher all take their codes from this one value.

#include <cstdint>

#include "config/app_config.h"
#include "engine/core/key_names.h"

namespace kv::engine {

struct Bindings {
  std::uint16_t primary = engine::kKeyF;     // spam; KEY_F when the name does not resolve
  std::uint16_t secondary = 0;               // secondary_spam, whether dual_channel is on or not; 0 none
  std::uint16_t trigger = engine::kBtnExtra;  // trigger; BTN_EXTRA when the name does not resolve
  std::uint16_t boost = 0;                   // boost_trigger; 0 none
  std::uint16_t emergency_stop = 0;          // emergency_stop; 0 none

  bool operator==(const Bindings&) const = default;
};

// Each of the five names looked up once.
[[nodiscard]] Bindings resolve_bindings(const config::AppConfig& config);

}  // namespace kv::engine
