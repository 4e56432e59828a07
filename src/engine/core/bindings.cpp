#include "engine/core/bindings.h"

namespace kv::engine {

Bindings resolve_bindings(const config::AppConfig& config) {
  Bindings b;
  b.primary = engine::key_code_or(config.spam, engine::kKeyF);
  b.secondary = engine::key_code_or(config.secondary_spam, 0);
  b.trigger = engine::key_code_or(config.trigger, engine::kBtnExtra);
  b.boost = engine::key_code_or(config.boost_trigger, 0);
  b.emergency_stop = engine::key_code_or(config.emergency_stop, 0);
  return b;
}

}  // namespace kv::engine
