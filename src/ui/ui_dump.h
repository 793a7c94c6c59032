#pragma once
// A text picture of the open windows and their control trees (what is
// shown, with which texts), written by the program on request so that a
// test outside the process can check which page is up.

#include <functional>
#include <ostream>
#include <string>

#include "ui/toolkit/application.h"

namespace qor::ui {

// One block per window: "window <layout> shown=<0|1> minimised=<0|1>
// size=<w>x<h>", the extra text of `extra` when given, then one line per
// control: indentation, tag, name, "visible"/"hidden", the text and last
// "at=<left>,<top>,<width>,<height>" in window coordinates.
void dumpWindows(Application& app, std::ostream& out,
                 const std::function<std::string(HostWindow&)>& extra = nullptr);

}  // namespace qor::ui
