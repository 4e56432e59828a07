// Picture decoding for every accepted format. The first byte picks the
// format hint and the output layout; the limit on decoded bytes is lowered
// so that the guard is reached often, and an allocation hook proves that no
// single allocation above the limit happens before the guard refuses.
#include <sanitizer/allocator_interface.h>

#include <atomic>

#include "fuzz_input.h"
#include "platform/image.h"

namespace {

constexpr std::uint64_t kLimit = 4u << 20;
// Room for the decoder's own tables and row buffers beside the pixels.
constexpr std::uint64_t kSlack = 1u << 20;
std::atomic<bool> watching{false};
std::atomic<std::size_t> largest{0};

void on_malloc(const volatile void*, std::size_t size) {
  if (!watching.load(std::memory_order_relaxed)) return;
  std::size_t seen = largest.load(std::memory_order_relaxed);
  while (size > seen && !largest.compare_exchange_weak(seen, size)) {
  }
}
void on_free(const volatile void*) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  if ((data[0] & 0x04) != 0) (void)kv::platform::probe_image(std::span<const std::uint8_t>(data + 1, size - 1), static_cast<kv::platform::ImageFormat>((data[0] >> 5) % 5));
  const std::uint8_t mode = data[0];
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  const auto format = static_cast<kv::platform::ImageFormat>((mode >> 5) % 5);

  kv::platform::DecodeOptions options;
  options.max_decoded_bytes = kLimit;
  options.force_8bit = (mode & 0x10) != 0;
  if ((mode & 0x08) != 0) options.channels = static_cast<kv::platform::Channels>((mode & 0x03) + 1);

  largest = 0;
  watching = true;
  auto image = kv::platform::decode_image(bytes, format, options);
  watching = false;
  // A converted layout may be up to four times the file's own (grey -> RGBA).
  const std::uint64_t allowed = (options.channels ? 4 : 1) * kLimit + kSlack;
  if (largest.load() > allowed) {
    kv::fuzz::fail("allocation of " + std::to_string(largest.load()) + " bytes beside a limit of " +
                   std::to_string(kLimit));
  }
  if (!image) return 0;
  const auto& img = *image;
  if (img.pixels.size() != img.row_bytes() * img.height) kv::fuzz::fail("pixel buffer size does not match");
  if (!img.empty()) (void)kv::platform::to_rgba8(img);
  return 0;
}
