// qor_road_walk: walks the user's road on a running qorclient by itself, for
// the run command without a display: sign in, connect, fetch a page through
// the tunnel, disconnect. Each step is printed; each page is kept as a
// screenshot in the folder given.
//
//   qor_road_walk --pid PID --dump FILE --display :N --shots DIR
//                 [--phone N] [--code C] [--web-name NAME --web-path PATH --web-sha256 HEX]
//                 [--until connected]
//
// With --until connected it stops once connected and leaves the program so
// (the at-rest benchmark measures it there).
//
// Exits 0 when every step was seen to work.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "testing/topology/topology.h"
#include "testing/xdrive/xdrive.h"

namespace xd = qor::testing::xdrive;
namespace topo = qor::testing::topology;
using namespace std::chrono_literals;

namespace {

int step = 0;

bool say(bool ok, const std::string& what) {
    std::printf("  %2d. %-60s %s\n", ++step, what.c_str(), ok ? "ok" : "FAILED");
    std::fflush(stdout);
    return ok;
}

bool shown(const std::string& dump, const char* name) {
    return xd::findShown(xd::parseDump(dump), name) != nullptr;
}

// The home page's status line in the dump ("" when not shown).
std::string statusText(const std::string& dump) {
    const auto windows = xd::parseDump(dump);
    const auto* c = xd::findShown(windows, "velmar_status");
    return c ? c->text : std::string();
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> a = {{"--phone", "13800138000"}, {"--code", "123456"}};
    for (int i = 1; i + 1 < argc; i += 2)
        a[argv[i]] = argv[i + 1];
    for (const char* k : {"--pid", "--dump", "--display", "--shots"})
        if (a[k].empty()) {
            std::fprintf(stderr,
                         "usage: %s --pid PID --dump FILE --display :N --shots DIR [--phone N] [--code C]\n"
                         "       [--web-name NAME --web-path PATH --web-sha256 HEX] [--until connected]\n",
                         argv[0]);
            return 2;
        }
    xd::ProgramWindow w(static_cast<pid_t>(std::atoi(a["--pid"].c_str())), a["--dump"], a["--display"]);
    const std::string shots = a["--shots"];
    int n = 0;
    // Each page once the window has drawn it: the dump says a page is up as
    // soon as the program switched to it, before the screen shows it (the
    // connected page was once caught as the half-drawn connecting ring).
    auto shot = [&](const std::string& name) {
        char file[32];
        std::snprintf(file, sizeof file, "%02d_", ++n);
        if (!xd::mainDrawn(w.dumpUntil([](const std::string& s) { return xd::mainDrawn(s); }, 5s)))
            std::printf("      (%s: the window had not drawn its page in time; shot as it is)\n",
                        name.c_str());
        w.screenshot(shots + "/" + file + name + ".png");
    };

    // Whichever page the program starts on: the privacy terms on a first
    // start, the phone page, or home when a sign-in was kept.
    std::string d = w.dumpUntil(
        [](const std::string& s) {
            return shown(s, "privacy_accept_btn") || shown(s, "velmar_phoneno_btn") ||
                   shown(s, "velmar_before_btn");
        },
        15s);
    if (!say(xd::mainXid(d) != 0, "the window is up")) return 1;
    if (shown(d, "privacy_accept_btn")) {
        shot("privacy");
        if (!say(w.click("privacy_accept_btn"), "privacy terms accepted")) return 1;
        d = w.dumpUntil([](const std::string& s) { return shown(s, "velmar_phoneno_btn"); }, 5s);
    }
    if (shown(d, "velmar_phoneno_btn")) {
        const std::string phone = a["--phone"];
        if (!say(w.click("velmar_phoneno_txt") && w.selectAll() && w.type(phone),
                 "phone number " + phone + " typed"))
            return 1;
        shot("phone");
        if (!say(w.click("velmar_phoneno_btn") && w.click("velmar_smscode_txt") && w.selectAll() &&
                     w.type(a["--code"]),
                 "SMS code requested and " + a["--code"] + " typed"))
            return 1;
        shot("sms_code");
        if (!say(w.click("velmar_smscode_send_btn"), "signing in")) return 1;
    }
    d = w.dumpUntil([](const std::string& s) { return shown(s, "velmar_before_btn"); }, 15s);
    if (!say(shown(d, "velmar_before_btn"), "signed in: the home page")) return 1;
    shot("home");
    // The press is taken once the page has left home: a dump asked for
    // right after the click may still show home (a busy window thread).
    const auto leftHome = [](const std::string& s) {
        return shown(s, "velmar_connecting_btn") || shown(s, "velmar_connected_btn");
    };
    if (!say(w.click("velmar_before_btn") && leftHome(w.dumpUntil(leftHome, 15s)), "connect pressed"))
        return 1;
    d = w.dumpUntil(
        [](const std::string& s) {
            return shown(s, "velmar_connected_btn") || shown(s, "velmar_before_btn");
        },
        30s);
    if (!say(shown(d, "velmar_connected_btn"), "connected")) {
        std::printf("      the home page says: \"%s\"\n", statusText(d).c_str());
        return 1;
    }
    shot("connected");
    if (a["--until"] == "connected") return 0;

    if (!a["--web-name"].empty()) {
        const auto page = topo::probe::httpGet(a["--web-name"].c_str(), a["--web-path"].c_str());
        const bool same = page && topo::probe::sha256Hex(*page) == a["--web-sha256"];
        if (!say(same, "http://" + a["--web-name"] + a["--web-path"] + " fetched through the tunnel (" +
                           std::to_string(page ? page->size() : 0) + " bytes, SHA-256 checked)"))
            return 1;
    }

    if (!say(w.click("velmar_connected_btn"), "disconnect pressed")) return 1;
    d = w.dumpUntil([](const std::string& s) { return shown(s, "velmar_before_btn"); }, 15s);
    if (!say(shown(d, "velmar_before_btn"), "disconnected: the home page again")) return 1;
    shot("disconnected");
    std::printf("page screenshots: %s\n", shots.c_str());
    return 0;
}
