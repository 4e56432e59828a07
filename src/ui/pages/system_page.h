#pragma once
// The System page: kernel-module manager, latency audit and the delivery sandbox.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/kmod_job.h"
#include "ui/app/layout.h"
#include "ui/pages/system_rules.h"
#include "ui/widgets/widgets.h"

namespace kv::ui {

class App;

// A "Copy Fix" click waiting to be carried out at the end of the list.
struct PendingFixCopy {
  std::string title;
  std::string fix;
};

// What the System page keeps between frames (held in App). Dropping it
// stops a running kernel-module job and joins its thread.
struct SystemPageState {
  DeliverySandbox sandbox;
  std::shared_ptr<diag::KmodJob> job = std::make_shared<diag::KmodJob>();
  std::optional<SystemNotice> notice;
  bool job_was_running = false;
  std::optional<PendingFixCopy> pending_fix;

  // Where the last frame put things, in window points, for UI automation:
  // the sandbox area and each audit item's "Copy Fix" button (by index;
  // none for items without a fix). The shared label cannot tell them apart.
  SandboxArea sandbox_area;
  std::vector<std::optional<ItemRect>> fix_buttons;
  std::optional<ItemRect> sandbox_fix_button;  // shown while clicks are merged
};

void draw_system_page(App& app, const std::vector<GlassPanel>& panels);

}  // namespace kv::ui
