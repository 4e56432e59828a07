// The KWin-script focus source against the real KWin (Plasma 5.27's
// kwin_wayland --virtual) on a session bus of its own: the script is loaded,
// reports each switch, is unloaded with the source; calls from anyone but
// KWin are refused.

#include "engine/runtime/kwin_focus_source.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include "support/desktop.h"

namespace kv::engine {
namespace {

using test::FocusReader;
using test::Kwin;

constexpr const char* kSober = "org.vinegarhq.Sober";
constexpr const char* kOther = "org.example.Editor";

// The plugin names a source of this process may have loaded.
std::vector<std::string> our_plugins() {
  std::vector<std::string> names;
  for (int n = 0; n < 16; ++n) names.push_back(fmt::format("korvanteth-focus-{}-{}", ::getpid(), n));
  return names;
}

// The bus names of this process's focus sources.
std::vector<std::string> our_bus_names(const std::string& address) {
  std::vector<std::string> names;
  sd_bus* bus = test::connect_bus(address);
  if (bus == nullptr) return names;
  char** list = nullptr;
  if (sd_bus_list_names(bus, &list, nullptr) >= 0 && list != nullptr) {
    for (char** p = list; *p != nullptr; ++p) {
      if (std::string_view(*p).starts_with("io.github.korvanteth.Focus.")) names.emplace_back(*p);
      free(*p);
    }
    free(list);
  }
  sd_bus_flush_close_unref(bus);
  return names;
}

class KwinFocusSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = Kwin::start();
    ASSERT_TRUE(k) << k.error();
    kwin_ = std::move(*k);
  }
  std::unique_ptr<FocusSource> open() {
    KwinScriptOptions o;
    o.bus_address = kwin_->bus_address();
    o.runtime_dir = kwin_->runtime_dir();
    auto source = open_kwin_script(o);
    EXPECT_TRUE(source) << source.error() << "\nKWin's log:\n" << kwin_->log().substr(0, 3000);
    return source ? std::move(*source) : nullptr;
  }
  std::vector<std::string> loaded_plugins() const {
    std::vector<std::string> loaded;
    for (const auto& name : our_plugins()) {
      auto r = kwin_->is_script_loaded(name);
      EXPECT_TRUE(r) << r.error();
      if (r && *r) loaded.push_back(name);
    }
    return loaded;
  }
  std::unique_ptr<Kwin> kwin_;
};

TEST_F(KwinFocusSourceTest, ReportsEachSwitchAndUnloadsItsScript) {
  auto source = open();
  ASSERT_TRUE(source);
  EXPECT_EQ(source->kind(), FocusSourceKind::kwin_script);
  FocusReader reader(*source);
  // The script's first call: no window has the focus yet.
  ASSERT_TRUE(reader.pump(0));
  ASSERT_EQ(reader.reports(), (std::vector<FocusReport>{FocusReport{}})) << reader.describe();
  EXPECT_EQ(loaded_plugins().size(), 1u);
  // The script's file and folder are gone once KWin ran it.
  EXPECT_TRUE(test::find_entry(kwin_->runtime_dir(), [](const std::string& n) { return n.starts_with("korvanteth-focus-"); })
                  .empty());

  auto sober = test::wayland_client(kSober, kwin_->client_env());
  ASSERT_TRUE(reader.wait_for_app(kSober)) << reader.describe() << "\nKWin's log:\n" << kwin_->log().substr(0, 3000);
  EXPECT_EQ(reader.reports().back().window.pid, sober->pid()) << reader.describe();
  EXPECT_EQ(reader.reports().back().window.desktop_file, kSober) << reader.describe();
  auto other = test::wayland_client(kOther, kwin_->client_env());
  ASSERT_TRUE(reader.wait_for_app(kOther)) << reader.describe();
  EXPECT_EQ(reader.reports().back().window.pid, other->pid()) << reader.describe();

  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(kwin_->activate(kSober));
    ASSERT_TRUE(reader.wait_for_app(kSober)) << "round " << round << ": " << reader.describe();
    ASSERT_TRUE(kwin_->activate(kOther));
    ASSERT_TRUE(reader.wait_for_app(kOther)) << "round " << round << ": " << reader.describe();
  }

  // Another source opened now starts from the current focus.
  {
    auto late = open();
    ASSERT_TRUE(late);
    FocusReader late_reader(*late);
    ASSERT_TRUE(late_reader.pump(0));
    ASSERT_FALSE(late_reader.reports().empty());
    EXPECT_EQ(late_reader.reports().front().window.app_id, kOther) << late_reader.describe();
    EXPECT_EQ(loaded_plugins().size(), 2u);
  }
  EXPECT_EQ(loaded_plugins().size(), 1u);
  source.reset();
  EXPECT_TRUE(loaded_plugins().empty());
}

// Any client of the session bus can call the method KWin's script calls:
// such a call is refused and changes nothing.
TEST_F(KwinFocusSourceTest, RefusesReportsFromAnyoneButKwin) {
  auto other = test::wayland_client(kOther, kwin_->client_env());
  auto source = open();
  ASSERT_TRUE(source);
  FocusReader reader(*source);
  ASSERT_TRUE(reader.wait_for_app(kOther)) << reader.describe();
  const auto names = our_bus_names(kwin_->bus_address());
  ASSERT_EQ(names.size(), 1u);

  // Two calls from another client, answered while the source is read (the
  // source and the fake caller share this thread).
  sd_bus* fake = test::connect_bus(kwin_->bus_address());
  ASSERT_NE(fake, nullptr);
  std::vector<std::string> answers;
  auto on_reply = [](sd_bus_message* m, void* userdata, sd_bus_error*) -> int {
    const sd_bus_error* e = sd_bus_message_get_error(m);
    static_cast<std::vector<std::string>*>(userdata)->push_back(e != nullptr && e->name != nullptr ? e->name : "ok");
    return 0;
  };
  ASSERT_GE(sd_bus_call_method_async(fake, nullptr, names[0].c_str(), "/io/github/korvanteth/Focus",
                                     "io.github.korvanteth.Focus", "Activated", on_reply, &answers, "sss", kSober,
                                     kSober, "1"),
            0);
  ASSERT_GE(sd_bus_call_method_async(fake, nullptr, names[0].c_str(), "/io/github/korvanteth/Focus",
                                     "io.github.korvanteth.Focus", "Cleared", on_reply, &answers, ""),
            0);
  const bool answered = test::eventually(
      [&] {
        (void)reader.pump(10);
        while (sd_bus_process(fake, nullptr) > 0) {
        }
        return answers.size() == 2;
      },
      std::chrono::seconds(15), std::chrono::milliseconds(1));
  sd_bus_flush_close_unref(fake);
  ASSERT_TRUE(answered) << answers.size();
  EXPECT_EQ(answers, (std::vector<std::string>{SD_BUS_ERROR_ACCESS_DENIED, SD_BUS_ERROR_ACCESS_DENIED}));

  // The calls were answered, so the source has read them: nothing changed.
  ASSERT_TRUE(reader.pump(0));
  EXPECT_EQ(reader.reports().back().window.app_id, kOther) << reader.describe();
  for (const auto& r : reader.reports()) EXPECT_NE(r.window.app_id, kSober) << reader.describe();
  EXPECT_FALSE(reader.error());
}

TEST_F(KwinFocusSourceTest, FailsWhenKwinLeavesTheBus) {
  auto source = open();
  ASSERT_TRUE(source);
  FocusReader reader(*source);
  ASSERT_TRUE(reader.pump(0));
  kwin_->stop();
  const auto error = reader.wait_for_error(std::chrono::seconds(20));
  ASSERT_TRUE(error) << reader.describe();
  EXPECT_EQ(*error, "KWin left the session bus");
}

TEST_F(KwinFocusSourceTest, FailsWhenTheBusCloses) {
  auto source = open();
  ASSERT_TRUE(source);
  FocusReader reader(*source);
  ASSERT_TRUE(reader.pump(0));
  kwin_->kill_bus();
  const auto error = reader.wait_for_error(std::chrono::seconds(20));
  ASSERT_TRUE(error) << reader.describe();
  EXPECT_TRUE(error->starts_with("the session bus connection failed: ")) << *error;
}

TEST(KwinFocusSourceOpen, ABusWithoutKwin) {
  test::TempDir dir;
  test::PrivateBus bus(dir.path());
  ASSERT_FALSE(bus.address().empty());
  KwinScriptOptions o;
  o.bus_address = bus.address();
  o.runtime_dir = dir.path();
  auto source = open_kwin_script_source(o);
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().failure, KwinOpenFailure::no_kwin);
  EXPECT_EQ(source.error().message, kNoKwinOnBus);
}

}  // namespace
}  // namespace kv::engine
