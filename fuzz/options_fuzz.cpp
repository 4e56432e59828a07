// The command-line option walk (arguments separated by NUL bytes) and the
// key-name resolution the configuration relies on.
#include "engine/core/key_names.h"
#include "fuzz_input.h"
#include "main/options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = kv::fuzz::as_text(data, size);
  if (auto key = kv::engine::parse_key_name(text)) {
    if (key->code == 0 || key->code > kv::engine::kKeyMax) kv::fuzz::fail("key code out of range");
  }
  (void)kv::engine::key_code_or(text, kv::engine::kKeyF);

  auto args = kv::fuzz::split_parts(text, 32);
  kv::config::AppConfig config;
  const auto cl = kv::main::apply_arguments(config, args);
  (void)kv::main::choose_mode(cl);
  kv::config::normalize(config);
  // Whatever the command line wrote must save, and what was saved must load
  // back to the same file (bytes that are not UTF-8 are saved replaced, so the
  // saved form, not the record, is what survives).
  const std::string saved = kv::config::serialize_config(config);
  auto back = kv::config::parse_config(saved);
  if (!back) kv::fuzz::fail("configuration from the command line does not save");
  kv::config::normalize(*back);
  if (kv::config::serialize_config(*back) != saved) kv::fuzz::fail("configuration from the command line changes on reload");
  return 0;
}
