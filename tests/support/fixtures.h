#pragma once

// The small files under tests/fixtures, read by their path below that folder
// ("sober/sober_config.json"). The test target defines KV_FIXTURES_DIR.

#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace kv::test {

inline std::filesystem::path fixture_path(std::string_view rel) {
  return std::filesystem::path(KV_FIXTURES_DIR) / std::filesystem::path(rel);
}

inline std::string fixture(std::string_view rel) {
  return read_text(fixture_path(rel));
}

}  // namespace kv::test
