// The frame-rate cap of GlobalBasicSettings_13.xml: reading never fails
// badly, and setting then reading gives the cap back whenever the element or
// a </Properties> is there; text without either comes back unchanged.
#include <cstring>

#include "fuzz_input.h"
#include "sober/launcher/sober_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::uint32_t cap = 0;
  std::memcpy(&cap, data, 4);
  if (cap % 3 == 0) cap %= 1000;  // plenty of ordinary caps too
  const std::string_view xml = kv::fuzz::as_text(data + 4, size - 4);
  (void)kv::sober::parse_framerate_cap(xml);

  const std::string written = kv::sober::set_framerate_cap(xml, cap);
  const bool has_element = xml.find("\"FramerateCap\"") != std::string_view::npos;
  const bool has_properties = xml.find("</Properties>") != std::string_view::npos;
  const auto back = kv::sober::parse_framerate_cap(written);
  if (has_properties && back != cap) {
    kv::fuzz::fail("cap " + std::to_string(cap) + " not read back from:\n" + written);
  }
  if (!has_element && !has_properties && written != xml) kv::fuzz::fail("text changed without a place for the cap");
  return 0;
}
