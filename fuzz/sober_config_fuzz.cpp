// The custom-FFlags check and the config.json merge. Input: the config.json
// Sober left, a NUL byte, the user's custom FFlags text. The merged file must
// parse as a JSON object whose "fflags" holds every custom key.
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "fuzz_input.h"
#include "platform/files.h"
#include "sober/launcher/sober_config_writer.h"
#include "sober/launcher/sober_files.h"

namespace {

// The directory is made once per process, on the first call, and reused for later inputs; the
// caller empties the tree itself.
const kv::sober::SoberPaths& scratch_paths() {
  static const kv::sober::SoberPaths paths = [] {
    // mkdtemp overwrites the X characters in place, so it needs a writable string and `dir` holds
    // the real name afterwards.
    std::string dir = std::filesystem::exists("/dev/shm") ? "/dev/shm/kv-fuzz-XXXXXX" : "/tmp/kv-fuzz-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) kv::fuzz::fail("mkdtemp failed");
    return kv::sober::SoberPaths::under(dir, std::filesystem::path(dir) / "ours");
  }();
  return paths;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // With a limit of two, further NUL bytes stay in the custom text. The first part exists even for
  // empty input.
  const auto parts = kv::fuzz::split_parts(kv::fuzz::as_text(data, size), 2);
  const std::string existing = parts[0];
  const std::string custom = parts.size() > 1 ? parts[1] : std::string();

  (void)kv::sober::check_custom_fflags(custom);

  const auto& paths = scratch_paths();
  std::error_code ec;
  // Clears what the previous input left, so each result depends on its own input alone.
  std::filesystem::remove_all(paths.root, ec);
  if (auto w = kv::sober::write_atomic(paths.config_json, existing); !w) kv::fuzz::fail(w.error());

  kv::config::AppConfig config;
  config.sober_custom_fflags_json = custom;
  // The parity of the input length picks the switch: 10 bytes turn the flags on, 11 turn them off.
  config.sober_fflags_enabled = (size & 1) == 0;
  auto applied = kv::sober::apply_sober_config(paths, config);
  // A refusal is an accepted outcome; the checks below apply only to a merge that reports success.
  if (!applied) return 0;

  auto text = kv::platform::read_file(paths.config_json);
  if (!text) kv::fuzz::fail("merged config.json unreadable");
  // With exceptions off, bad JSON yields a discarded value, which is not an object and so fails
  // the next check.
  const auto root = nlohmann::json::parse(*text, nullptr, false);
  if (!root.is_object()) kv::fuzz::fail("merged config.json is not a JSON object:\n" + *text);
  if (!config.sober_fflags_enabled) return 0;
  const auto custom_json = nlohmann::json::parse(custom, nullptr, false);
  if (!custom_json.is_object() || custom_json.empty()) return 0;
  const auto flags = root.find("fflags");
  if (flags == root.end() || !flags->is_object()) kv::fuzz::fail("merged config.json has no fflags object");
  // For a repeated key the parser keeps the last value, so {"A":1,"A":2} requires 2 in the merged
  // file.
  for (const auto& [name, value] : custom_json.items()) {
    const auto it = flags->find(name);
    if (it == flags->end()) kv::fuzz::fail("custom key lost: " + name);
    if (*it != value) kv::fuzz::fail("custom key changed: " + name);
  }
  return 0;
}
