// Costs of the blocking work behind the Mods page buttons: drawing the
// crosshair (also done every frame for the preview), shrinking an imported
// cursor, scaling a skybox and encoding its PNG.

#include <benchmark/benchmark.h>

#include "platform/image.h"
#include "sober/mods/crosshair.h"

namespace {

using kv::platform::Channels;
using kv::platform::Image;

// The seed is fixed, so equal arguments give identical pixels on each run and timings stay
// comparable.
Image noise(std::uint32_t w, std::uint32_t h, Channels ch) {
  Image img = Image::blank(w, h, ch, 8);
  std::uint32_t v = 7;
  for (auto& b : img.pixels) {
    v = v * 1664525u + 1013904223u;
    // The top byte is used because the low bits of such a generator repeat quickly; its lowest bit
    // merely alternates. From v = 7 the first step gives 1025555898, so the first byte is 61.
    b = static_cast<std::uint8_t>(v >> 24);
  }
  return img;
}

void BM_RenderCrosshair(benchmark::State& state) {
  kv::config::CrosshairConfig c;
  c.size_px = static_cast<std::uint32_t>(state.range(0));
  c.style = kv::config::CrosshairStyle::hollow_ring;
  for (auto _ : state) benchmark::DoNotOptimize(kv::sober::render_crosshair(c));
}
BENCHMARK(BM_RenderCrosshair)->Arg(32)->Arg(64);

void BM_LanczosCursor(benchmark::State& state) {
  const auto side = static_cast<std::uint32_t>(state.range(0));
  // Built before the timed loop, so only the resize is measured. The output stays 48x48, so the
  // two arguments show what source size alone costs.
  const Image src = noise(side, side, Channels::rgba);
  for (auto _ : state) benchmark::DoNotOptimize(kv::platform::resize_lanczos3(src, 48, 48));
}
BENCHMARK(BM_LanczosCursor)->Arg(128)->Arg(1024)->Unit(benchmark::kMillisecond);

void BM_SkyboxScale(benchmark::State& state) {
  // Going to 512x512 halves the width and doubles the height, so one call covers both shrinking
  // and enlarging.
  const Image src = noise(1024, 256, Channels::rgb);
  for (auto _ : state) benchmark::DoNotOptimize(kv::platform::resize_triangle(src, 512, 512));
}
BENCHMARK(BM_SkyboxScale)->Unit(benchmark::kMillisecond);

void BM_EncodeSkyboxPng(benchmark::State& state) {
  const Image src = kv::platform::resize_triangle(noise(1024, 256, Channels::rgb), 512, 512);
  for (auto _ : state) benchmark::DoNotOptimize(kv::platform::encode_png(src));
}
BENCHMARK(BM_EncodeSkyboxPng)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
