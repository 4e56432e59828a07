#include <fmt/format.h>

#include <cstdio>

#include "engine/linux_input/keeper.h"
#include "main/modes.h"

namespace kv::app {

int run_keeper_mode() {
  const auto result = input::run_keeper();
  if (!result) {
    fmt::print(stderr, "[keeper] {}\n", result.error());
    return 1;
  }
  return *result;
}

}  // namespace kv::app
