// qor_rest_click: one click on the running program for the at-rest
// benchmark, then waits (bounded) until a named control is shown.
//
//   qor_rest_click --pid PID --dump FILE --display :N --click NAME [--until NAME]
//
// Exits 0 when the click landed and the control awaited came.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "testing/xdrive/xdrive.h"

namespace xd = qor::testing::xdrive;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
    std::map<std::string, std::string> a;
    for (int i = 1; i + 1 < argc; i += 2)
        a[argv[i]] = argv[i + 1];
    for (const char* k : {"--pid", "--dump", "--display", "--click"})
        if (a[k].empty()) {
            std::fprintf(stderr, "usage: %s --pid PID --dump FILE --display :N --click NAME [--until NAME]\n",
                         argv[0]);
            return 2;
        }
    xd::ProgramWindow w(static_cast<pid_t>(std::atoi(a["--pid"].c_str())), a["--dump"], a["--display"]);
    if (!w.click(a["--click"])) {
        std::fprintf(stderr, "qor_rest_click: %s not clicked\n", a["--click"].c_str());
        return 1;
    }
    const std::string until = a["--until"];
    if (until.empty()) return 0;
    const std::string d = w.dumpUntil(
        [&](const std::string& s) { return xd::findShown(xd::parseDump(s), until) != nullptr; }, 15s);
    if (xd::findShown(xd::parseDump(d), until) == nullptr) {
        std::fprintf(stderr, "qor_rest_click: %s not shown after the click\n", until.c_str());
        return 1;
    }
    return 0;
}
