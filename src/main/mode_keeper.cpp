#include <fmt/format.h>

#include <cstdio>

#include "engine/runtime/keeper_mode.h"
#include "main/modes.h"

namespace kv::main {

int run_keeper_mode() {
  const auto result = engine::run_keeper();
  if (!result) {
    fmt::print(stderr, "[keeper] {}\n", result.error());
    return 1;
  }
  if (!result->note.empty()) fmt::print(stderr, "[keeper] {}\n", result->note);
  return result->status;
}

}  // namespace kv::main
