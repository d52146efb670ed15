#include "shell/tooltip_guard.h"

#include <cmath>

namespace solvane::shell {
namespace {

// How far the pointer moves after a press before tooltips show again.
constexpr double kSlop = 4;

struct Guard {
  bool held = false;
  double x = 0;  // where the pointer was last seen (while not held: where it was held)
  double y = 0;
};

void hold(Guard& g) { g.held = true; }

gboolean onEvent(GtkWidget*, GdkEvent* event, gpointer data) {
  auto& g = *static_cast<Guard*>(data);
  switch (event->type) {
    case GDK_BUTTON_PRESS:
      g.x = event->button.x;
      g.y = event->button.y;
      hold(g);
      break;
    case GDK_KEY_PRESS:
    case GDK_SCROLL:
      hold(g);
      break;
    case GDK_MOTION_NOTIFY:
      if (!g.held) {
        g.x = event->motion.x;
        g.y = event->motion.y;
      } else if (std::fabs(event->motion.x - g.x) > kSlop || std::fabs(event->motion.y - g.y) > kSlop) {
        g.held = false;
        g.x = event->motion.x;
        g.y = event->motion.y;
      }
      break;
    case GDK_LEAVE_NOTIFY:
      g.held = false;
      break;
    default:
      break;
  }
  return FALSE;
}

gboolean onQuery(GtkWidget* view, gint, gint, gboolean keyboard, GtkTooltip*, gpointer data) {
  const auto& g = *static_cast<const Guard*>(data);
  if (!g.held || keyboard) return FALSE;
  // The view's own handler would show the title under the pointer.
  g_signal_stop_emission_by_name(view, "query-tooltip");
  return FALSE;
}

}  // namespace

void GuardTooltips(GtkWidget* view) {
  auto* g = new Guard;
  g_object_set_data_full(G_OBJECT(view), "solvane-tooltip-guard", g,
                         [](gpointer p) { delete static_cast<Guard*>(p); });
  g_signal_connect(view, "event", G_CALLBACK(onEvent), g);
  g_signal_connect(view, "query-tooltip", G_CALLBACK(onQuery), g);
}

}  // namespace solvane::shell
