#pragma once

#include <cstdint>
#include <optional>

#include "config/app_config.h"
#include "engine/core/engine_settings.h"

namespace kv::engine {

// The runtime's EngineSettings for a configuration. The key codes come in
// already resolved (nullopt when the name did not resolve): the primary falls
// back to KEY_F, the secondary is used only with dual_channel on. The live
// frame rate and ping count only with auto_sober_sync on.
[[nodiscard]] EngineSettings build_engine_settings(const config::AppConfig& config, double live_fps,
                                                   double live_ping_ms, std::optional<std::uint16_t> primary_code,
                                                   std::optional<std::uint16_t> secondary_code);

}  // namespace kv::engine
