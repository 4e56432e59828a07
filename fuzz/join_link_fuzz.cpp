// The join-link parser: any pasted text gives a link Sober understands or
// the one error text.
#include "fuzz_input.h"
#include "sober/launcher/sober_launcher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto result = kv::sober::parse_join_target(kv::fuzz::as_text(data, size));
  if (!result) {
    if (result.error() != kv::sober::kInvalidJoinTarget) kv::fuzz::fail("unexpected error: " + result.error());
    return 0;
  }
  if (result->empty()) kv::fuzz::fail("empty link");
  const std::string& link = *result;
  if (!link.starts_with("roblox://") && !link.starts_with("roblox-player:") && !link.starts_with("https://") &&
      !link.starts_with("http://")) {
    kv::fuzz::fail("not a link: " + link);
  }
  return 0;
}
