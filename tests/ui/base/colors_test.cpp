#include "ui/base/colors.h"

#include <gtest/gtest.h>

namespace kv::ui {
namespace {

TEST(Colours, PremultipliedAndMix) {
  EXPECT_EQ(from_premultiplied(8, 11, 16, 128), rgb(16, 22, 32, 128));
  EXPECT_EQ(from_premultiplied(255, 255, 255, 38), rgb(255, 255, 255, 38));
  EXPECT_EQ(mix(rgb(0, 0, 0, 0), rgb(255, 100, 10, 200), 0.5f), rgb(128, 50, 5, 100));
  EXPECT_EQ(mix(rgb(0, 0, 0), rgb(255, 255, 255), 2.0f), rgb(255, 255, 255));
}

}  // namespace
}  // namespace kv::ui
