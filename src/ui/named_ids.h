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
// The program's classes, the system resources of `systemResources` (a tar
// archive beside the executable; none when empty or missing), the embedded
// resources, the named ids, the UI definition and the message-box template.
// When the template cannot be set the user is told in a box (the built-in
// box stands in) and false comes back; start-up goes on either way.
bool setUpProgramToolkit(Application& app, const std::string& systemResources = {});
// The file name of the optional system resources beside the executable.
inline constexpr const char* kSystemResourceFile = "res.tar";
// Removes them again, in the order of the shutdown.
void unregisterProgramClasses(Application& app);

}  // namespace qor::ui
