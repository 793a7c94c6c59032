#include "app/program/program.h"

// GTK, GLib, fontconfig and their friends keep process-wide caches that a
// leak-checking build reports at exit; leaks of our own code still are.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libgtk-3\nleak:libgdk-3\nleak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\n"
           "leak:libfontconfig\nleak:libpango\nleak:libcairo\nleak:libX11\nleak:libharfbuzz\n"
           "leak:libgdk_pixbuf\nleak:libatk\nleak:libdbus\nleak:librsvg\nleak:libsystemd\n";
}

int main() {
    return qor::app::runProgram(qor::app::linuxPlatform());
}
