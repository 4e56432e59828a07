#include "engine/core/bindings.h"

namespace kv::engine {

Bindings resolve_bindings(const config::AppConfig& config) {
  Bindings b;
  b.primary = input::key_code_or(config.spam, input::kKeyF);
  b.secondary = input::key_code_or(config.secondary_spam, 0);
  b.trigger = input::key_code_or(config.trigger, input::kBtnExtra);
  b.boost = input::key_code_or(config.boost_trigger, 0);
  b.emergency_stop = input::key_code_or(config.emergency_stop, 0);
  return b;
}

}  // namespace kv::engine
