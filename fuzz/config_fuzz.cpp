// The configuration file: parse -> normalise -> serialise; whatever was
// saved must load back as the same record, and normalising is idempotent.
#include "config/app_config.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = kv::config::parse_config(kv::fuzz::as_text(data, size));
  if (!parsed) return 0;
  kv::config::AppConfig config = std::move(*parsed);
  kv::config::normalize(config);
  kv::config::AppConfig again = config;
  kv::config::normalize(again);
  if (!(again == config)) kv::fuzz::fail("normalize is not idempotent");

  const std::string saved = kv::config::serialize_config(config);
  auto reloaded = kv::config::parse_config(saved);
  if (!reloaded) kv::fuzz::fail("saved configuration does not parse:\n" + saved);
  kv::config::normalize(*reloaded);
  if (!(*reloaded == config)) kv::fuzz::fail("reloaded configuration differs:\n" + saved);
  if (kv::config::serialize_config(*reloaded) != saved) kv::fuzz::fail("second save differs");
  return 0;
}
