#include "engine/linux_input/input_devices.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_dir.h"

namespace kv::engine {
namespace {

using platform::UniqueFd;

TEST(InputDevices, DiscoverySkipsNonDevices) {
  test::TempDir root;
  std::ofstream(root / "event0") << "not a device";
  ASSERT_EQ(::mkfifo((root / "event1").c_str(), 0600), 0);
  EXPECT_TRUE(discover_input_devices(root.path()).empty());
  EXPECT_TRUE(discover_input_devices(root / "missing").empty());
}

// The key map's descriptor is a fresh open of the same device (a queue of
// its own); for anything but a character device there is none, since a
// reopened pipe would share the watched queue.
TEST(InputDevices, KeyMapDescriptorIsAFreshOpenOfTheSameDevice) {
  UniqueFd device(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(device);
  const UniqueFd beside = open_key_map_descriptor(device.get());
  ASSERT_TRUE(beside) << "no second descriptor for a character device";
  EXPECT_NE(beside.get(), device.get());
  struct stat a {};
  struct stat b {};
  ASSERT_EQ(::fstat(device.get(), &a), 0);
  ASSERT_EQ(::fstat(beside.get(), &b), 0);
  EXPECT_EQ(a.st_rdev, b.st_rdev);

  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd read_end(p[0]);
  UniqueFd write_end(p[1]);
  EXPECT_FALSE(open_key_map_descriptor(read_end.get())) << "a pipe's second descriptor would share its queue";
}

TEST(InputDevices, OwnDeviceNames) {
  EXPECT_TRUE(is_own_device_name("Korvanteth-Virtual-Keyboard"));
  EXPECT_TRUE(is_own_device_name("Korvanteth"));
  EXPECT_TRUE(is_own_device_name("Glimmerhold-Virtual-Mouse"));
  EXPECT_FALSE(is_own_device_name("Korvantet"));
  EXPECT_FALSE(is_own_device_name("Logitech G502"));
  // Other programs' virtual devices carry the trigger through a remapper.
  EXPECT_FALSE(is_own_device_name("keyd virtual keyboard"));
  EXPECT_FALSE(is_own_device_name("input-remapper Logitech G502 forwarded"));
}

}  // namespace
}  // namespace kv::engine
