#pragma once
// The System page: kernel-module manager, latency audit and the delivery sandbox.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "diagnostics/diagnostics.h"
#include "diagnostics/kmod_job.h"
#include "engine/runtime/engine_controller.h"
#include "ui/base/input_event.h"
#include "ui/base/machine_facts.h"
#include "ui/base/status_refresh.h"
#include "ui/pages/page.h"
#include "ui/pages/system_rules.h"
#include "ui/widgets/widgets.h"

namespace kv::ui {

// A "Copy Fix" click waiting to be carried out at the end of the list.
struct PendingFixCopy {
  std::string title;
  std::string fix;
};

class SystemPage final : public TwoColumnPage {
 public:
  struct Sources {
    // The module's status and the audit, and the Re-Scan that reads them afresh.
    StatusRefresh& status;
    const MachineFacts& machine;  // the session, for the sandbox's hint
    // This frame's key and mouse-button events, for the sandbox.
    const std::vector<InputEvent>& frame_events;
    // The engine, told while the sandbox is armed that our own window counts
    // as a target of the keys, and its snapshot, for the focus line (none in
    // headless runs).
    std::shared_ptr<engine::EngineController> engine = nullptr;
    const engine::EngineSnapshot* snapshot = nullptr;
  };

  // What the page keeps between frames. Dropping it stops a running
  // kernel-module job and joins its thread.
  struct State {
    DeliverySandbox sandbox;
    std::shared_ptr<diagnostics::KmodJob> job = std::make_shared<diagnostics::KmodJob>();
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

  explicit SystemPage(Sources sources);

  [[nodiscard]] State& state() { return state_; }
  [[nodiscard]] const State& state() const { return state_; }

  // The sandbox counts live edges and a job streams its log: keep redrawing.
  [[nodiscard]] bool animating() const override;

 protected:
  void left_column(const PageContext& ctx) override;
  void right_column(const PageContext& ctx) override;

 private:
  void manager_block(const PageContext& ctx);
  void audit_item(std::size_t index, const diagnostics::AuditItem& item);
  void sandbox_area(const PageContext& ctx);
  void merge_warning(const PageContext& ctx);

  Sources sources_;
  State state_;
};

}  // namespace kv::ui
