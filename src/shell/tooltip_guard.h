// The page's tooltips (its elements' titles) as the window shows them.
#pragma once

#include <gtk/gtk.h>

namespace solvane::shell {

// After a click or a key in the view, no tooltip shows until the pointer
// moves on: the page changes under a resting pointer (a button's title
// changes, Start becomes Pause, a dialog opens), and the engine would show
// the tooltip of whatever is now there, or keep the old one up.
void GuardTooltips(GtkWidget* view);

}  // namespace solvane::shell
