// The glass renderer on a real OpenGL 3.3 core context (Mesa on a virtual X
// server): the window mask, the picture upload and the state it restores.
#include <gtest/gtest.h>

#include <epoxy/gl.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "support/xvfb.h"
#include "ui/app/liquid_glass.h"

namespace kv::ui {
namespace {

class GlassRendererGl : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::find_on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    auto xvfb = test::start_xvfb("640x480x24");
    ASSERT_TRUE(xvfb) << xvfb.error();
    xvfb_ = std::move(xvfb->process);
    ::setenv("DISPLAY", xvfb->display.c_str(), 1);
    ASSERT_TRUE(glfwInit());
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    window_ = glfwCreateWindow(kW, kH, "glass", nullptr, nullptr);
    ASSERT_NE(window_, nullptr);
    glfwMakeContextCurrent(window_);
    // Draw into an RGBA8 texture so the alpha channel is ours to read.
    glGenTextures(1, &target_);
    glBindTexture(GL_TEXTURE_2D, target_);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kW, kH, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glGenFramebuffers(1, &fbo_);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target_, 0);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    glViewport(0, 0, kW, kH);
  }

  void TearDown() override {
    if (window_) {
      glDeleteFramebuffers(1, &fbo_);
      glDeleteTextures(1, &target_);
      glfwDestroyWindow(window_);
      glfwTerminate();
    }
    if (xvfb_.running()) {
      xvfb_.signal(SIGTERM);
      (void)xvfb_.wait(std::chrono::milliseconds(5000));
    }
  }

  // RGBA at (x, y) counted from the top-left, like the window's points.
  std::array<int, 4> pixel(int x, int y) {
    std::array<unsigned char, 4> px{};
    glReadPixels(x, kH - 1 - y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    return {px[0], px[1], px[2], px[3]};
  }

  static constexpr int kW = 200, kH = 120;
  platform::ChildProcess xvfb_;
  GLFWwindow* window_ = nullptr;
  GLuint fbo_ = 0, target_ = 0;
};

TEST_F(GlassRendererGl, RoundedWindowMaskPictureAndRestoredState) {
  auto created = LiquidGlassGl::create();
  ASSERT_TRUE(created) << created.error();
  auto renderer = *created;

  PaintParams pp;
  pp.width = kW;
  pp.height = kH;
  pp.outer_radius = 26;
  pp.blur = 0;
  pp.opacity = 0.56f;
  pp.dim = 0;
  pp.rim_boost = 1;
  pp.luma = 0.3f;
  pp.panels = {GlassPanel{100, 20, 190, 100, 12}};
  pp.has_picture = true;
  auto red = std::make_shared<std::vector<std::uint8_t>>();
  for (int i = 0; i < 4; ++i) red->insert(red->end(), {255, 0, 0, 255});
  pp.frame = BackgroundFrame{red, 7, 2, 2, 0.2f};

  glClearColor(0, 1, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glEnable(GL_BLEND);
  glEnable(GL_SCISSOR_TEST);
  glScissor(0, 0, kW, kH);
  renderer->paint(pp);
  EXPECT_TRUE(glIsEnabled(GL_BLEND));
  EXPECT_TRUE(glIsEnabled(GL_SCISSOR_TEST));
  EXPECT_EQ(renderer->uploaded_generation(), 7u);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);

  // Outside the rounded corner: fully transparent, written as is (no blending).
  EXPECT_EQ(pixel(0, 0), (std::array<int, 4>{0, 0, 0, 0}));
  EXPECT_EQ(pixel(kW - 1, kH - 1)[3], 0);
  // Bare picture between the window edge and the panel: opaque and red.
  const auto bare = pixel(50, 60);
  EXPECT_EQ(bare[3], 255);
  EXPECT_GT(bare[0], 200);
  EXPECT_LT(bare[1], 30);
  // Inside the panel the tint veils the picture: still reddish, but darker.
  const auto glass = pixel(150, 70);
  EXPECT_EQ(glass[3], 255);
  EXPECT_LT(glass[0], bare[0]);
  EXPECT_GT(glass[0], glass[2]);

  // Without a picture (atmospheric) the scene is the procedural sky: bluish.
  pp.has_picture = false;
  renderer->paint(pp);
  const auto sky = pixel(50, 60);
  EXPECT_GT(sky[2], sky[0]);

  // Square corners when the outer radius is 0.
  pp.outer_radius = 0;
  renderer->paint(pp);
  EXPECT_EQ(pixel(0, 0)[3], 255);
  renderer->destroy();
}

}  // namespace
}  // namespace kv::ui
