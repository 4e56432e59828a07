#include "engine/core/bindings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "engine/linux_input/output_backend.h"
#include "engine/runtime/engine_controller.h"
#include "engine/runtime/trigger_watcher.h"

namespace kv::engine {

void PrintTo(const Bindings& b, std::ostream* os) {
  *os << "{primary " << b.primary << ", secondary " << b.secondary << ", trigger " << b.trigger << ", boost " << b.boost
      << ", emergency stop " << b.emergency_stop << "}";
}

namespace {

// The five names of a configuration, the codes they resolve to, and what the
// kernel module's record, the worker's settings and the watcher's
// configuration make of that one value.
TEST(Bindings, ResolvedOnceAndTheSameEverywhere) {
  struct Row {
    const char* name;
    const char* spam;
    const char* secondary_spam;
    const char* trigger;
    const char* boost_trigger;
    const char* emergency_stop;
    bool dual_channel;
    Bindings want;
  };
  const Row rows[] = {
      {"the defaults", "f", "BTN_LEFT", "BTN_EXTRA", "none", "pause", true, {33, 272, 276, 0, 119}},
      {"every name resolves", "KEY_E", "mouse4", "side", "leftshift", "f12", true, {18, 275, 275, 42, 88}},
      {"nothing resolves: KEY_F, BTN_EXTRA, the others none",
       "nonsense",
       "off",
       "",
       "768",
       "key_",
       true,
       {33, 0, 276, 0, 0}},
      {"numeric codes", "+57", "30", "274", "+1", "767", true, {57, 30, 274, 1, 767}},
      {"a digit is the key, not a code", "1", "BTN_LEFT", "BTN_EXTRA", "9", "pause", true, {2, 272, 276, 10, 119}},
      // The secondary is resolved all the same: the release before the worker
      // owns the devices clears it; the record and the settings drop it.
      {"dual off", "f", "BTN_LEFT", "BTN_EXTRA", "none", "pause", false, {33, 272, 276, 0, 119}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    config::AppConfig cfg;
    cfg.spam = r.spam;
    cfg.secondary_spam = r.secondary_spam;
    cfg.trigger = r.trigger;
    cfg.boost_trigger = r.boost_trigger;
    cfg.emergency_stop = r.emergency_stop;
    cfg.dual_channel = r.dual_channel;
    cfg.mode = config::TriggerMode::toggle;
    cfg.arm_ms = 40;

    const Bindings b = resolve_bindings(cfg);
    EXPECT_EQ(b, r.want);

    const std::uint16_t secondary = r.dual_channel ? r.want.secondary : 0;
    const engine::KernelParams p = engine::build_kernel_params(cfg, b, 0.0, 0.0, true);
    EXPECT_EQ(p.primary_code, r.want.primary);
    EXPECT_EQ(p.secondary_code, secondary);
    EXPECT_EQ(p.trigger_code, r.want.trigger);
    EXPECT_EQ(p.boost_code, r.want.boost);
    EXPECT_EQ(p.estop_code, r.want.emergency_stop);
    EXPECT_EQ(p.dual_active, secondary != 0 ? 1 : 0);

    const EngineSettings s = engine_settings_from(cfg, b, 0.0, 0.0);
    EXPECT_EQ(s.primary_code, r.want.primary);
    EXPECT_EQ(s.secondary_code, secondary);
    EXPECT_EQ(s.dual, secondary != 0);

    EXPECT_EQ(engine::watcher_config_from(cfg, b),
              (engine::WatcherConfig{40, r.want.trigger, r.want.boost, r.want.emergency_stop, true}));
  }
}

// The record, the settings and the watcher take the codes from the value
// they are handed, not from the names: a value resolved from other names
// reaches all three unchanged.
TEST(Bindings, TheConsumersReadTheValueNotTheNames) {
  config::AppConfig cfg;  // f, BTN_LEFT, BTN_EXTRA, none, pause
  const Bindings other{18, 275, 30, 42, 88};
  const engine::KernelParams p = engine::build_kernel_params(cfg, other, 0.0, 0.0, false);
  EXPECT_EQ((Bindings{p.primary_code, p.secondary_code, p.trigger_code, p.boost_code, p.estop_code}), other);
  const EngineSettings s = engine_settings_from(cfg, other, 0.0, 0.0);
  EXPECT_EQ(s.primary_code, 18);
  EXPECT_EQ(s.secondary_code, 275);
  const engine::WatcherConfig w = engine::watcher_config_from(cfg, other);
  EXPECT_EQ(w.trigger_code, 30);
  EXPECT_EQ(w.boost_code, 42);
  EXPECT_EQ(w.estop_code, 88);
}

}  // namespace
}  // namespace kv::engine
