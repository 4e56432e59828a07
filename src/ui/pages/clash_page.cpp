#include "ui/pages/clash_page.h"

#include "ui/app/app.h"

namespace kv::ui {

void draw_clash_page(App& app, const std::vector<GlassPanel>& panels) {
  (void)app;
  (void)panels;
}

}  // namespace kv::ui
