// qor_road_walk: walks the user's road on a running qorclient by itself, for
// the run command without a display: sign in, then a day's use in one
// window: connect, fetch a page through the tunnel, visit the account and
// buy pages and come back home, disconnect, and again (--connects times).
// Each step is printed; the pages are kept as screenshots in the folder
// given (every page of the first three connects and of the last).
//
//   qor_road_walk --pid PID --dump FILE --display :N --shots DIR
//                 [--phone N] [--code C] [--web-name NAME --web-path PATH --web-sha256 HEX]
//                 [--connects N] [--figures yes [--helper-pid PID]] [--until connected]
//
// --connects: how many connects in the one window (default 3). --figures:
// the window's (and the helper's) resident memory, open descriptors and
// threads after connects 1, 10, 100 and the last, and the time from the
// connect press to the connected page (p50, p90; to within the 0.1 s a
// dump's poll takes). A helper's descriptors are read only by root.
// With --until connected it stops once first connected and leaves the
// program so (the at-rest benchmark measures it there).
//
// Exits 0 when every step was seen to work.
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "testing/topology/topology.h"
#include "testing/xdrive/xdrive.h"

namespace xd = qor::testing::xdrive;
namespace topo = qor::testing::topology;
using namespace std::chrono_literals;

namespace {

int step = 0;

// Padded to 60 columns on a terminal: a character of three or four bytes
// of UTF-8 (CJK) takes two.
bool say(bool ok, const std::string& what) {
    size_t columns = 0;
    for (const char c : what) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80 || (b >= 0xc0 && b < 0xe0)) ++columns;
        if (b >= 0xe0) columns += 2;
    }
    const std::string pad(columns < 60 ? 60 - columns : 0, ' ');
    std::printf("  %2d. %s%s %s\n", ++step, what.c_str(), pad.c_str(), ok ? "ok" : "FAILED");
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

// A process's resident memory and threads (its status file) and open
// descriptors; "?" for what cannot be read.
std::string figuresOf(const char* who, long pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream status(proc + "/status");
    std::string line, rss = "?", threads = "?";
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) rss = std::to_string(std::atol(line.c_str() + 6)) + " kB";
        if (line.rfind("Threads:", 0) == 0) threads = std::to_string(std::atol(line.c_str() + 8));
    }
    std::string fds = "?";
    if (DIR* d = opendir((proc + "/fd").c_str())) {
        long n = 0;
        while (const dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
        fds = std::to_string(n);
    }
    char out[160];
    std::snprintf(out, sizeof out, "%s (pid %ld): resident %s, %s descriptors, %s threads", who, pid,
                  rss.c_str(), fds.c_str(), threads.c_str());
    return out;
}

long percentile(std::vector<long> v, int p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[(v.size() - 1) * static_cast<size_t>(p) / 100];
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> a = {
        {"--phone", "13800138000"}, {"--code", "123456"}, {"--connects", "3"}};
    for (int i = 1; i + 1 < argc; i += 2)
        a[argv[i]] = argv[i + 1];
    const int connects = std::atoi(a["--connects"].c_str());
    bool usage = connects < 1;
    for (const char* k : {"--pid", "--dump", "--display", "--shots"})
        usage = usage || a[k].empty();
    if (usage) {
        std::fprintf(stderr,
                     "usage: %s --pid PID --dump FILE --display :N --shots DIR [--phone N] [--code C]\n"
                     "       [--web-name NAME --web-path PATH --web-sha256 HEX] [--connects N (default 3)]\n"
                     "       [--figures yes [--helper-pid PID]] [--until connected]\n",
                     argv[0]);
        return 2;
    }
    const long pid = std::atol(a["--pid"].c_str());
    const long helperPid = std::atol(a["--helper-pid"].c_str());
    const bool figures = a["--figures"] == "yes";
    xd::ProgramWindow w(static_cast<pid_t>(pid), a["--dump"], a["--display"]);
    const std::string shots = a["--shots"];
    int n = 0;
    // The connect whose pages are kept (0: the sign-in's).
    int cycle = 0;
    const auto keepShots = [&] { return cycle <= 3 || cycle == connects; };
    // Each page once the window has drawn it: the dump says a page is up as
    // soon as the program switched to it, before the screen shows it (the
    // connected page was once caught as the half-drawn connecting ring).
    auto shot = [&](const std::string& name) {
        if (!keepShots()) return;
        char file[48];
        if (cycle > 1)
            std::snprintf(file, sizeof file, "%02d_connect%d_", ++n, cycle);
        else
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
    // A tab of the main page pressed, and the page it opens seen.
    const auto visit = [&](const char* tab, const char* page, const std::string& what) {
        const bool ok = w.click(tab) &&
                        shown(w.dumpUntil([&](const std::string& s) { return shown(s, page); }, 15s), page);
        return say(ok, what);
    };
    std::vector<long> toConnected;
    for (cycle = 1; cycle <= connects; ++cycle) {
        const std::string of = " (connect " + std::to_string(cycle) + " of " + std::to_string(connects) + ")";
        if (!say(w.click("velmar_before_btn") && leftHome(w.dumpUntil(leftHome, 15s)),
                 "connect pressed" + of))
            return 1;
        const auto pressed = std::chrono::steady_clock::now();
        d = w.dumpUntil(
            [](const std::string& s) {
                return shown(s, "velmar_connected_btn") || shown(s, "velmar_before_btn");
            },
            30s);
        const long ms = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pressed)
                .count());
        if (!say(shown(d, "velmar_connected_btn"), "connected" + of)) {
            std::printf("      the home page says: \"%s\"\n", statusText(d).c_str());
            return 1;
        }
        toConnected.push_back(ms);
        shot("connected");
        if (a["--until"] == "connected") return 0;

        if (!a["--web-name"].empty()) {
            const auto page = topo::probe::httpGet(a["--web-name"].c_str(), a["--web-path"].c_str());
            const bool same = page && topo::probe::sha256Hex(*page) == a["--web-sha256"];
            if (!say(same, "http://" + a["--web-name"] + a["--web-path"] + " fetched through the tunnel (" +
                               std::to_string(page ? page->size() : 0) + " bytes, SHA-256 checked)"))
                return 1;
        }

        // The other pages while connected, and back: home still shows the
        // connection.
        if (!visit("velmar_main_mine_btn", "velmar_mine_page", "the account page (个人中心)")) return 1;
        shot("account");
        if (!visit("velmar_main_buy_btn", "velmar_buy_page", "the buy page")) return 1;
        shot("buy");
        if (!visit("velmar_main_home_btn", "velmar_connected_btn", "back home: still connected")) return 1;

        if (!say(w.click("velmar_connected_btn"), "disconnect pressed")) return 1;
        d = w.dumpUntil([](const std::string& s) { return shown(s, "velmar_before_btn"); }, 15s);
        if (!say(shown(d, "velmar_before_btn"), "disconnected: the home page again")) return 1;
        shot("disconnected");
        if (figures && (cycle == 1 || cycle == 10 || cycle == 100 || cycle == connects)) {
            std::printf("figures after connect %d: %s\n", cycle, figuresOf("window", pid).c_str());
            if (helperPid > 0)
                std::printf("figures after connect %d: %s\n", cycle, figuresOf("helper", helperPid).c_str());
        }
    }
    std::printf("click to connected: p50 %ld ms, p90 %ld ms, longest %ld ms over %zu connects\n",
                percentile(toConnected, 50), percentile(toConnected, 90), percentile(toConnected, 100),
                toConnected.size());
    std::printf("page screenshots: %s\n", shots.c_str());
    return 0;
}
