#pragma once
// What every page is drawn with, and the one skeleton every page is drawn by.
// A page owns its own state; the objects of the core it reads or drives are
// handed to its constructor, so a page sees only what it uses.

#include <cstddef>
#include <span>

#include "config/app_config.h"
#include "ui/base/background_jobs.h"
#include "ui/base/colors.h"
#include "ui/base/config_saver.h"
#include "ui/widgets/columns.h"

namespace kv::ui {

// Built by the shell for each frame.
struct PageContext {
  config::AppConfig& config;
  // Where a page's slow actions run. Their finish steps run inside
  // jobs.collect() on this thread; what a worker touches it owns or shares.
  BackgroundJobs& jobs;
  Rgba8 accent;
  ConfigSaver& saver;

  // Saves the configuration; a failure shows in the header.
  void save() const { saver.save(config); }
};

class Page {
 public:
  virtual ~Page() = default;
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  // Draws the page's columns over panels[1..] (panels[0] is the header);
  // nothing when the layout has fewer panels than the page has columns.
  void draw(const PageContext& ctx, std::span<const GlassPanel> panels);

  // Whether the page needs 33 ms repaints while it is shown.
  [[nodiscard]] virtual bool animating() const { return false; }

 protected:
  // The child-area identity of each column, left to right.
  explicit Page(std::span<const char* const> column_ids) : column_ids_(column_ids) {}

  virtual void draw_column(const PageContext& ctx, std::size_t column) = 0;
  // Around the columns: a page's style pushed for all of them.
  virtual void begin_columns() {}
  virtual void end_columns() {}

 private:
  std::span<const char* const> column_ids_;
};

// A page of a left and a right column.
class TwoColumnPage : public Page {
 protected:
  explicit TwoColumnPage(std::span<const char* const, 2> column_ids) : Page(column_ids) {}

  virtual void left_column(const PageContext& ctx) = 0;
  virtual void right_column(const PageContext& ctx) = 0;

 private:
  void draw_column(const PageContext& ctx, std::size_t column) final {
    if (column == 0) {
      left_column(ctx);
    } else {
      right_column(ctx);
    }
  }
};

}  // namespace kv::ui
