#include "ui/pages/sober_page.h"

#include "ui/app/app.h"

namespace kv::ui {

void draw_sober_page(App& app, const std::vector<GlassPanel>& panels) {
  (void)app;
  (void)panels;
}

}  // namespace kv::ui
