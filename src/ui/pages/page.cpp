#include "ui/pages/page.h"

namespace kv::ui {

void Page::draw(const PageContext& ctx, std::span<const GlassPanel> panels) {
  if (panels.size() < column_ids_.size() + 1) return;
  begin_columns();
  for (std::size_t i = 0; i < column_ids_.size(); ++i) {
    if (begin_column(column_ids_[i], panels[i + 1])) draw_column(ctx, i);
    end_column();
  }
  end_columns();
}

}  // namespace kv::ui
