#include "ui/base/config_saver.h"

#include <gtest/gtest.h>

#include <expected>
#include <system_error>

#include "config/app_config.h"

namespace kv::ui {
namespace {

TEST(ConfigSaver, KeepsTheLastResultAndItsWarning) {
  bool fail = true;
  ConfigSaver saver([&](const config::AppConfig&) -> std::expected<void, std::error_code> {
    if (fail) return std::unexpected(std::make_error_code(std::errc::read_only_file_system));
    return {};
  });
  EXPECT_TRUE(saver.last());
  EXPECT_FALSE(saver.warning()) << "nothing to warn of before the first save";
  saver.save(config::AppConfig{});
  ASSERT_FALSE(saver.last());
  EXPECT_EQ(saver.last().error(), std::make_error_code(std::errc::read_only_file_system).message());
  EXPECT_EQ(saver.warning(), "Settings not saved: " + saver.last().error());
  fail = false;
  saver.save(config::AppConfig{});
  EXPECT_TRUE(saver.last());
  EXPECT_FALSE(saver.warning());
}

}  // namespace
}  // namespace kv::ui
