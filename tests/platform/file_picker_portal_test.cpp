// The file-chooser portal path of the picker against a stand-in portal on a
// private session bus.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <csignal>
#include <mutex>
#include <thread>

#include "platform/file_picker.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/eventually.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

using test::PrivateBus;

// What the stand-in portal saw and how it answers.
struct PortalScript {
  std::uint32_t response = 0;
  std::string uri;
  bool spoof_first = false;  // another connection answers first with a fake
  bool never_answers = false;  // the dialog stays open: no Response comes
  std::string address;
  // Recorded:
  std::mutex mu;
  std::string title;
  std::string token;
  std::string filter_name;
  std::vector<std::string> patterns;
};

int append_response(sd_bus_message* m, std::uint32_t response, const std::string& uri) {
  int r = sd_bus_message_append(m, "u", response);
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r >= 0 && !uri.empty()) r = sd_bus_message_append(m, "{sv}", "uris", "as", 1, uri.c_str());
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

int open_file(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* s = static_cast<PortalScript*>(userdata);
  const char* parent = nullptr;
  const char* title = nullptr;
  if (sd_bus_message_read(m, "ss", &parent, &title) < 0) return -EINVAL;
  std::string token;
  std::string filter_name;
  std::vector<std::string> patterns;
  sd_bus_message_enter_container(m, 'a', "{sv}");
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    sd_bus_message_read(m, "s", &key);
    if (std::string_view(key) == "handle_token") {
      const char* t = nullptr;
      sd_bus_message_read(m, "v", "s", &t);
      token = t;
    } else if (std::string_view(key) == "filters") {
      sd_bus_message_enter_container(m, 'v', "a(sa(us))");
      sd_bus_message_enter_container(m, 'a', "(sa(us))");
      while (sd_bus_message_enter_container(m, 'r', "sa(us)") > 0) {
        const char* name = nullptr;
        sd_bus_message_read(m, "s", &name);
        filter_name = name;
        sd_bus_message_enter_container(m, 'a', "(us)");
        std::uint32_t kind = 0;
        const char* pattern = nullptr;
        while (sd_bus_message_read(m, "(us)", &kind, &pattern) > 0) patterns.push_back(pattern);
        sd_bus_message_exit_container(m);
        sd_bus_message_exit_container(m);
      }
      sd_bus_message_exit_container(m);
      sd_bus_message_exit_container(m);
    } else {
      sd_bus_message_skip(m, "v");
    }
    sd_bus_message_exit_container(m);
  }
  {
    std::lock_guard lock(s->mu);
    s->title = title;
    s->token = token;
    s->filter_name = filter_name;
    s->patterns = patterns;
  }
  const std::string handle = portal_request_path(sd_bus_message_get_sender(m), token);
  sd_bus* bus = sd_bus_message_get_bus(m);

  if (s->spoof_first) {
    sd_bus* other = test::connect_bus(s->address);
    sd_bus_message* fake = nullptr;
    if (other != nullptr && sd_bus_message_new_signal(other, &fake, handle.c_str(), "org.freedesktop.portal.Request",
                                                      "Response") >= 0) {
      append_response(fake, 0, "file:///etc/shadow");
      sd_bus_send(other, fake, nullptr);
      sd_bus_flush(other);
      sd_bus_message_unref(fake);
    }
    if (other != nullptr) sd_bus_flush_close_unref(other);
  }
  if (sd_bus_reply_method_return(m, "o", handle.c_str()) < 0) return -EIO;
  if (s->never_answers) return 1;
  sd_bus_message* sig = nullptr;
  if (sd_bus_message_new_signal(bus, &sig, handle.c_str(), "org.freedesktop.portal.Request", "Response") < 0) {
    return -EIO;
  }
  append_response(sig, s->response, s->uri);
  sd_bus_send(bus, sig, nullptr);
  sd_bus_message_unref(sig);
  return 1;
}

const sd_bus_vtable kFileChooser[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("OpenFile", "ssa{sv}", "o", open_file, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// Serves the FileChooser interface on its own thread until dropped.
class FakePortal : public test::BusService {
 public:
  explicit FakePortal(PortalScript& script)
      : BusService(script.address, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                   "org.freedesktop.portal.FileChooser", kFileChooser, &script) {}
};

class Portal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!find_on_path("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
    bus_ = std::make_unique<PrivateBus>(dir_.path());
    ASSERT_FALSE(bus_->address().empty()) << "dbus-daemon gave no address";
    script_.address = bus_->address();
  }
  test::TempDir dir_;
  std::unique_ptr<PrivateBus> bus_;
  PortalScript script_;
};

TEST_F(Portal, ChosenFileComesBackAsAPath) {
  script_.uri = "file:///home/u/My%20Sky.webp";
  FakePortal portal(script_);
  ASSERT_TRUE(portal.ready());
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", script_.address);
  test::ScopedEnv path("PATH", dir_.path().string());  // no kdialog

  auto chosen = pick_file("Select Custom Skybox Image", "Images (*.png *.jpg *.jpeg *.webp)", "Images",
                          {"png", "jpg", "jpeg", "webp"});
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, fs::path("/home/u/My Sky.webp"));
  std::lock_guard lock(script_.mu);
  EXPECT_EQ(script_.title, "Select Custom Skybox Image");
  EXPECT_FALSE(script_.token.empty());
  EXPECT_EQ(script_.filter_name, "Images");
  EXPECT_EQ(script_.patterns, (std::vector<std::string>{"*.png", "*.PNG", "*.jpg", "*.JPG", "*.jpeg", "*.JPEG",
                                                        "*.webp", "*.WEBP"}));
}

TEST_F(Portal, CancelGivesNoPath) {
  script_.response = 1;
  FakePortal portal(script_);
  ASSERT_TRUE(portal.ready());
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", script_.address);
  EXPECT_EQ(portal_open_file("t", FileFilter{"Audio", {"ogg"}}), std::nullopt);
}

TEST_F(Portal, AnswerFromAnotherSenderIsIgnored) {
  script_.uri = "file:///home/u/font.ttf";
  script_.spoof_first = true;
  FakePortal portal(script_);
  ASSERT_TRUE(portal.ready());
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", script_.address);
  EXPECT_EQ(portal_open_file("t", FileFilter{"Fonts", {"ttf"}}), fs::path("/home/u/font.ttf"));
}

// A dialog left open when the window closes: the job's stop ends the wait
// rather than the picker's ten minutes.
TEST_F(Portal, AStopInScopeEndsTheWaitForADialogThatStaysOpen) {
  script_.never_answers = true;
  FakePortal portal(script_);
  ASSERT_TRUE(portal.ready());
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", script_.address);
  UniqueFd cancel(::eventfd(0, EFD_CLOEXEC));
  ASSERT_TRUE(cancel);
  std::thread stopper([&] {
    // Once the portal has the call, the dialog counts as open.
    (void)test::eventually([&] {
      std::lock_guard lock(script_.mu);
      return !script_.token.empty();
    });
    const std::uint64_t one = 1;
    (void)!::write(cancel.get(), &one, sizeof one);
  });
  const auto start = std::chrono::steady_clock::now();
  std::optional<fs::path> chosen;
  {
    const ScopedCancel scope(cancel.get());
    chosen = portal_open_file("t", FileFilter{"Fonts", {"ttf"}});
  }
  stopper.join();
  EXPECT_EQ(chosen, std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(Portal, BusWithoutAPortalGivesNoPath) {
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", script_.address);
  EXPECT_EQ(portal_open_file("t", FileFilter{"Fonts", {"ttf"}}), std::nullopt);
}

}  // namespace
}  // namespace kv::platform
