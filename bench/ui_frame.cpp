// CPU time of building one GUI frame per page in a headless Dear ImGui
// context: the App's whole per-frame sequence and ImGui::Render, no GPU.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <imgui.h>
#include <imgui_freetype.h>

#include "config/app_config.h"
#include "ui/app/app.h"

namespace {

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Fills the App with the busiest state each page shows in normal use.
void load_page_state(kv::ui::App& app) {
  // Clash: a full rate graph and a full engine log.
  app.engine_snapshot.history.assign(72, 0.0f);
  for (std::size_t i = 0; i < app.engine_snapshot.history.size(); ++i)
    app.engine_snapshot.history[i] = 180.0f + static_cast<float>(i % 9) * 7.0f;
  app.engine_snapshot.log.clear();
  for (int i = 0; i < 80; ++i)
    app.engine_snapshot.log.push_back("[start] Zodaz Ezazez running - profile Auto Sync, line " + std::to_string(i));
  app.engine_snapshot.stats.edges_per_sec = 240.0;
  // Sober: a full launcher log.
  for (int i = 0; i < 200; ++i)
    app.sober_paths.launcher_log->push("[FLog::Network] Connection accepted from 128.116.1." + std::to_string(i % 250) + "|55123");
  // Mods: the largest preview (64 pixels) and forty installed files.
  app.config.crosshair.size_px = 64;
  app.mods_page.state().overlay_files.clear();
  for (int i = 0; i < 40; ++i) {
    kv::sober::OverlayFile f;
    f.relative = "content/sounds/replacement_" + std::to_string(i) + ".ogg";
    f.path = "/nonexistent/asset_overlay/" + f.relative;
    f.size = 2048u * static_cast<std::uint64_t>(i + 1);
    app.mods_page.state().overlay_files.push_back(std::move(f));
  }
  // System: the sandbox armed (it then repaints every frame).
  app.system_page.state().sandbox.armed = true;
  // System: nine audit items, as the page shows, most with a fix.
  app.status.diagnostics().audit.clear();
  for (int i = 0; i < 9; ++i) {
    kv::diagnostics::AuditItem item;
    item.title = "Audit item " + std::to_string(i);
    item.value = "value " + std::to_string(i);
    item.detail = "A detail line that explains what was found and why it matters for latency.";
    if (i % 3 != 0) item.fix = "sudo sysctl -w kernel.example_" + std::to_string(i) + "=1";
    item.level = static_cast<kv::diagnostics::AuditLevel>(i % 3);
    app.status.diagnostics().audit.push_back(std::move(item));
  }
}

void BM_UiFrame(benchmark::State& state) {
  const auto tab = static_cast<kv::ui::Tab>(state.range(0));
  // Keep the user's files out of it: saves (none expected) go to a scratch folder.
  const auto scratch = std::filesystem::temp_directory_path() / "kv_bench_ui_frame";
  std::filesystem::create_directories(scratch);
  ::setenv("XDG_CONFIG_HOME", scratch.c_str(), 1);

  ImGuiContext* ctx = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(1397, 761);
  io.DeltaTime = 1.0f / 30.0f;
  kv::config::AppConfig cfg;
  cfg.bg_gallery = {"/tmp/a.png", "/tmp/b.webm", "/tmp/c.gif"};
  auto app = std::make_unique<kv::ui::App>(cfg, kv::ui::AppOptions{.frameless = true, .have_gl = false, .live_sources = false});
  unsigned char* px = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
  app->tab = tab;
  load_page_state(*app);
  io.MousePos = ImVec2(700, 400);

  std::vector<double> samples;
  samples.reserve(state.max_iterations);
  for (auto _ : state) {
    const double t0 = thread_cpu_ms();
    ImGui::NewFrame();
    app->frame(kv::ui::FrameInput{}, nullptr);
    ImGui::Render();
    benchmark::DoNotOptimize(ImGui::GetDrawData());
    samples.push_back(thread_cpu_ms() - t0);
  }
  std::sort(samples.begin(), samples.end());
  state.counters["median_ms"] = samples.empty() ? 0.0 : samples[samples.size() / 2];
  app.reset();
  ImGui::DestroyContext(ctx);
}

BENCHMARK(BM_UiFrame)->ArgName("tab")->DenseRange(0, 4)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
