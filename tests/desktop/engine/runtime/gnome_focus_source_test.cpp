// The GNOME Shell focus source against Debian's real gnome-shell, headless,
// with Korvanteth's extension installed in a temporary data folder and
// enabled through the shell's settings before the start.

#include "engine/runtime/gnome_focus_source.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/runtime/focus_watch.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/desktop.h"
#include "support/eventually.h"
#include "support/focus_states.h"
#include "support/temp_dir.h"
#include "desktop/support/gnome_shell.h"

namespace kv::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kExtensions = KV_GNOME_EXTENSION_DIR;

// The form the installed shell loads: the script form for GNOME Shell 43
// and 44 (Debian 12), the module form from 45 (Debian 13's 48).
std::string installed_shell_form() {
  platform::RunOptions options;
  options.capture_stdout = true;
  options.timeout = 30s;
  auto run = platform::run_process({"gnome-shell", "--version"}, options);
  if (!run) return "legacy";
  const auto digits = run->out.find_first_of("0123456789");
  if (digits == std::string::npos) return "legacy";
  return std::stoi(run->out.substr(digits)) >= 45 ? "module" : "legacy";
}

// The states the watch reported, in order.
TEST(FocusDesktop, GnomeShellExtensionFollowsEachSwitchAndStopsWhenDisabled) {
  if (!platform::find_on_path("gnome-shell") || !platform::find_on_path("gnome-extensions"))
    GTEST_SKIP() << "gnome-shell is not installed (scripts/setup.sh --test installs it)";
  auto shell = test::GnomeShell::start(kExtensions / installed_shell_form() / test::GnomeShell::kUuid);
  ASSERT_TRUE(shell) << shell.error();
  auto& gs = **shell;

  // The shell's own loader took the form made for it: enabled (state 1), no
  // error.
  auto loaded = gs.eval(fmt::format("const e = Main.extensionManager.lookup('{}'); e ? e.state + '|' + (e.error || '') : 'missing'",
                                    test::GnomeShell::kUuid));
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(*loaded, "\"1|\"") << gs.log().substr(0, 6000);

  auto sober = test::wayland_client("org.vinegarhq.Sober", gs.client_env());
  auto other = test::wayland_client("org.example.Other", gs.client_env());
  ASSERT_TRUE(test::eventually(
      [&] {
        auto n = gs.eval("global.get_window_actors().length");
        return n && *n == "2";
      },
      30s))
      << "the two Wayland clients did not show on the shell";
  auto opened = open_gnome_shell_source({gs.bus_address()});
  ASSERT_TRUE(opened) << opened.error().message;
  auto& source = **opened;
  EXPECT_EQ(source.kind(), FocusSourceKind::gnome_shell);
  test::FocusReader reader(source);
  // The first dispatch is the current focus (the shell starts in the
  // overview: no window).
  ASSERT_TRUE(reader.pump(0));
  ASSERT_EQ(reader.reports().size(), 1u) << reader.describe();

  // A window mapped a moment ago may still take the focus after an early
  // activation: each switch is made again until the source reports it.
  auto switch_to = [&](const std::string& app) {
    return test::eventually(
        [&] { return gs.activate(app).has_value() && reader.wait_for_app(app, 2s); }, 20s, 1ms);
  };
  for (const char* app : {"org.example.Other", "org.vinegarhq.Sober", "org.example.Other", "org.vinegarhq.Sober"}) {
    ASSERT_TRUE(switch_to(app)) << app << ": " << reader.describe();
  }
  EXPECT_EQ(reader.reports().back().window.pid, sober->pid()) << reader.describe();
  EXPECT_TRUE(reader.reports().back().window.wm_class.empty()) << "a Wayland window's class is its app_id";

  // The overview leaves Mutter's focus window as it was, but the keyboard
  // goes to the shell: no window. Closing it gives the window back.
  ASSERT_TRUE(gs.eval("Main.overview.show(); String(global.display.focus_window.get_wm_class())"));
  ASSERT_TRUE(reader.wait_for_none()) << "overview: " << reader.describe();
  ASSERT_TRUE(gs.eval("Main.overview.hide()"));
  ASSERT_TRUE(reader.wait_for_app("org.vinegarhq.Sober")) << "after the overview: " << reader.describe();
  // So does a modal dialog of the shell (its Run dialog, on every release).
  const auto dialog = gs.eval("Main.openRunDialog(); 1");
  ASSERT_TRUE(dialog) << dialog.error();
  ASSERT_TRUE(reader.wait_for_none()) << "modal dialog: " << reader.describe();
  const auto closed = gs.eval("Main.layoutManager.modalDialogGroup.get_children().forEach(d => d.close()); 1");
  ASSERT_TRUE(closed) << closed.error();
  ASSERT_TRUE(reader.wait_for_app("org.vinegarhq.Sober")) << "after the dialog: " << reader.describe();

  // The focus watch chooses the extension on GNOME by itself and judges
  // Sober's window as the game's.
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", gs.bus_address());
  FocusWatchOptions options;
  options.environment = {"", "kv-gnome", "GNOME", false};
  test::FocusStates states;
  auto watch = FocusWatch::start(states.callback(), options);
  ASSERT_TRUE(watch.has_value()) << watch.error();
  ASSERT_TRUE(states.wait_for(FocusStatus::game)) << states.describe();
  EXPECT_EQ(states.last()->source, "GNOME Shell extension");
  ASSERT_TRUE(switch_to("org.example.Other"));
  ASSERT_TRUE(states.wait_for(FocusStatus::other)) << states.describe();
  EXPECT_EQ(states.last()->window, "org.example.Other");

  // Turned off with the user's own tool: the source stops, the watch no
  // longer knows the focus, and a new start says how to turn it on.
  ASSERT_TRUE(gs.gnome_extensions({"disable", test::GnomeShell::kUuid}));
  const auto error = reader.wait_for_error();
  ASSERT_TRUE(error) << "the source went on after the extension was disabled: " << reader.describe();
  EXPECT_NE(error->find("extension stopped"), std::string::npos) << *error;
  ASSERT_TRUE(states.wait_for(FocusStatus::lost)) << states.describe();

  const FocusSelection off = select_focus_source(options.environment, default_focus_factories());
  EXPECT_FALSE(off.source);
  EXPECT_EQ(off.remedy, kGnomeExtensionRemedy);
  EXPECT_EQ(off.remedy_command, "gnome-extensions enable focus@korvanteth.github.io");
  test::FocusStates fresh;
  auto unavailable = FocusWatch::start(fresh.callback(), options);
  ASSERT_TRUE(unavailable.has_value());
  ASSERT_TRUE(fresh.last());
  EXPECT_EQ(fresh.last()->status, FocusStatus::unavailable);
  EXPECT_NE(focus_status_text(config::FocusPolicy::auto_, *fresh.last(), false)
                .find("gnome-extensions enable focus@korvanteth.github.io"),
            std::string::npos)
      << focus_status_text(config::FocusPolicy::auto_, *fresh.last(), false);
  unavailable->stop();

  // Turned on again in the same login: the watch, trying again, finds it.
  ASSERT_TRUE(gs.gnome_extensions({"enable", test::GnomeShell::kUuid}));
  ASSERT_TRUE(states.wait_for(FocusStatus::other)) << states.describe();
  watch->stop();
  gs.stop();
}

// Only the shell's own connection is believed: a name owned elsewhere is
// refused, and signals from other connections are not read.
TEST(FocusDesktop, GnomeShellSourceBelievesOnlyTheShell) {
  test::TempDir dir;
  test::QuietBus bus(dir.path(), "session");
  ASSERT_FALSE(bus.address().empty());

  auto no_shell = open_gnome_shell_source({bus.address()});
  ASSERT_FALSE(no_shell);
  EXPECT_EQ(no_shell.error().failure, GnomeOpenFailure::no_shell);

  // A stand-in shell: owns org.gnome.Shell and, once told, the extension's
  // name, and answers GetFocus; an impostor owns the name first.
  struct Shell {
    std::mutex mutex;
    std::string app_id = "org.vinegarhq.Sober";
    std::vector<std::string> to_emit;
  } stand_in;
  static const sd_bus_vtable vtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("GetFocus", "", "ssssbu",
                    [](sd_bus_message* m, void* userdata, sd_bus_error*) -> int {
                      auto* s = static_cast<Shell*>(userdata);
                      std::lock_guard lock(s->mutex);
                      return sd_bus_reply_method_return(m, "ssssbu", "window", "", s->app_id.c_str(), "", 1, 42u);
                    },
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};
  std::atomic<int> own_extension_name{0};  // 0 not yet, 1 asked, 2 owned, 3 let go
  test::BusService shell(bus.address(), "org.gnome.Shell",
                         {test::BusObject{"/io/github/korvanteth/ShellFocus1", "io.github.korvanteth.ShellFocus1",
                                          vtable, &stand_in}},
                         [&](sd_bus* b) {
                           if (own_extension_name == 1 &&
                               sd_bus_request_name(b, "io.github.korvanteth.ShellFocus1", 0) >= 0)
                             own_extension_name = 2;
                           if (own_extension_name == 3) {
                             (void)sd_bus_release_name(b, "io.github.korvanteth.ShellFocus1");
                             own_extension_name = 4;
                           }
                           std::lock_guard lock(stand_in.mutex);
                           for (const std::string& app : stand_in.to_emit)
                             (void)sd_bus_emit_signal(b, "/io/github/korvanteth/ShellFocus1",
                                                      "io.github.korvanteth.ShellFocus1", "FocusChanged", "ssssbu",
                                                      "window", "", app.c_str(), "", 1, 42u);
                           stand_in.to_emit.clear();
                         });
  ASSERT_TRUE(shell.ready());

  auto no_extension = open_gnome_shell_source({bus.address()});
  ASSERT_FALSE(no_extension);
  EXPECT_EQ(no_extension.error().failure, GnomeOpenFailure::no_extension);

  {
    sd_bus* impostor = test::connect_bus(bus.address());
    ASSERT_NE(impostor, nullptr);
    ASSERT_GE(sd_bus_request_name(impostor, "io.github.korvanteth.ShellFocus1", 0), 0);
    auto refused = open_gnome_shell_source({bus.address()});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().failure, GnomeOpenFailure::not_shell) << refused.error().message;
    sd_bus_flush_close_unref(impostor);
  }

  own_extension_name = 1;
  ASSERT_TRUE(test::eventually([&] { return own_extension_name == 2; }, 10s));
  auto opened = open_gnome_shell_source({bus.address()});
  ASSERT_TRUE(opened) << opened.error().message;
  test::FocusReader reader(**opened);
  ASSERT_TRUE(reader.wait_for_app("org.vinegarhq.Sober")) << reader.describe();
  EXPECT_EQ(reader.reports().back().window.pid, 42);

  // A signal of the same path and interface from another connection.
  sd_bus* forger = test::connect_bus(bus.address());
  ASSERT_NE(forger, nullptr);
  ASSERT_GE(sd_bus_emit_signal(forger, "/io/github/korvanteth/ShellFocus1", "io.github.korvanteth.ShellFocus1",
                               "FocusChanged", "ssssbu", "window", "", "org.example.Forged", "", 1, 7u),
            0);
  (void)sd_bus_flush(forger);
  {
    std::lock_guard lock(stand_in.mutex);
    stand_in.to_emit.push_back("org.example.Genuine");
  }
  ASSERT_TRUE(reader.wait_for_app("org.example.Genuine")) << reader.describe();
  (void)reader.pump(200);
  for (const FocusReport& r : reader.reports()) EXPECT_NE(r.window.app_id, "org.example.Forged") << reader.describe();
  sd_bus_flush_close_unref(forger);

  // The extension's name let go (the extension disabled): the source stops.
  own_extension_name = 3;
  EXPECT_TRUE(reader.wait_for_error()) << reader.describe();
}

// The form for GNOME Shell 45 and later cannot be loaded by Debian 12's shell:
// gjs reads it as a module, with the shell's own modules stood in for.
TEST(FocusDesktop, GnomeShellModuleFormParses) {
  if (!platform::find_on_path("gjs")) GTEST_SKIP() << "gjs is not installed (it comes with gnome-shell)";
  test::TempDir dir;
  std::string text = platform::read_file(kExtensions / "module" / test::GnomeShell::kUuid / "extension.js").value();
  // The imports that only the shell can resolve point at small stand-ins.
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"resource:///org/gnome/shell/ui/main.js", "./main.js"},
                                 {"resource:///org/gnome/shell/extensions/extension.js", "./extension-base.js"},
                                 {"gi://Meta", "./meta.js"}}) {
    const std::size_t at = text.find("'" + from + "'");
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at + 1, from.size(), to);
  }
  test::write_text(dir / "extension.js", text + "\nprint(typeof KorvantethFocusExtension);\n");
  test::write_text(dir / "main.js", "export let modalCount = 0;\nexport const overview = {};\n");
  test::write_text(dir / "extension-base.js", "export class Extension {}\n");
  test::write_text(dir / "meta.js", "export default {WindowClientType: {WAYLAND: 0}};\n");
  platform::RunOptions o;
  o.capture_stdout = true;
  o.capture_stderr = true;
  o.timeout = 20s;
  auto r = platform::run_process({"gjs", "-m", (dir / "extension.js").string()}, o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->status.success()) << r->err;
  EXPECT_EQ(r->out, "function\n") << r->err;
}

}  // namespace
}  // namespace kv::engine
