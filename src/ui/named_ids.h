#pragma once
// The named control ids of the layouts (sorted by the names' UTF-16 code
// units, as the toolkit's look-up expects) and the program's own control
// and skin classes.

#include <span>
#include <string>

#include "ui/toolkit/application.h"

namespace qor::ui {

std::span<const NamedId> NamedControlIds();
// The id of a layout name; 0 when the table has none.
int namedControlId(const std::string& name);

// Registers "vscrollbar", "skinloading", "radio2", "qrctrl", "loading",
// "gif" and "urlimg2" with app, in that order.
void registerProgramClasses(Application& app);
// Removes them again, in the order of the shutdown.
void unregisterProgramClasses(Application& app);

}  // namespace qor::ui
