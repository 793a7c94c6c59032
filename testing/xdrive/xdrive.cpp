/*
 * Drives a running program from outside: it asks by SIGUSR1 for a text dump of the windows, parses
 * that into windows and controls, and sends synthetic X pointer and key events in answer.
 * dumpUntil repeats dump() until a predicate holds, and a click takes its window id and
 * coordinates from the dump that satisfied it. One X connection, opened on first use and closed by
 * the destructor, serves input, placement and screenshots. failure_ says why the last dumpUntil
 * gave up, and last_ keeps the newest dump, where a screenshot given no window id looks for the
 * main window. Limits are passed unscaled and stretched where the deadline is computed.
 */
#include "testing/xdrive/xdrive.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cairo.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>

#include "testing/support/timing.h"

// Last: Xlib's macros (None, Status).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace qor::testing::xdrive {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::scaled;

namespace {

// A file that cannot be opened gives an empty string and no error; the callers here read that as a
// process that is gone or a mask that is not set.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

Display* dpy(void* p) {
    return static_cast<Display*>(p);
}

// "10 s (x4: 40 s)": a bound as written and as this run scaled it.
std::string bound(std::chrono::milliseconds limit) {
    auto text = [](std::chrono::milliseconds d) {
        char b[32];
        // Three significant digits: 1500 ms reads "1.5 s" and 10000 ms "10 s".
        std::snprintf(b, sizeof b, "%.3g s", static_cast<double>(d.count()) / 1000);
        return std::string(b);
    };
    if (support::timeFactor() == 1) return text(limit);
    return text(limit) + " (x" + std::to_string(support::timeFactor()) + ": " + text(scaled(limit)) + ")";
}

// The fields of /proc/PID/stat after the command's closing parenthesis (the
// command may hold spaces and parentheses): [0] is the state (field 3).
std::vector<std::string> statFields(pid_t pid) {
    const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
    std::vector<std::string> fields;
    // The last parenthesis, since the fields after it hold none: "12 (a) b) S 1" gives S and 1.
    // Field n of the file is therefore at index n - 3.
    const size_t close = stat.rfind(')');
    // An empty result stands for a process that is gone or cannot be read; ended() relies on it.
    if (close == std::string::npos) return fields;
    std::istringstream in(stat.substr(close + 1));
    for (std::string f; in >> f;)
        fields.push_back(f);
    return fields;
}

}  // namespace

namespace {

// "<indent>tag[ name=N] visible|hidden[ text=T] at=x,y,w,h"; read by hand:
// a regular expression over long texts would recurse deeply.
bool parseControl(const std::string& line, DumpControl& c) {
    size_t i = line.find_first_not_of(' ');
    // Two spaces make one level, so four give depth 2; an odd indent is no control line.
    if (i == std::string::npos || i % 2 != 0) return false;
    c.depth = static_cast<int>(i / 2);
    // Searched from the end, because the control's text comes before it and may itself contain "
    // at=".
    const size_t at = line.rfind(" at=");
    if (at == std::string::npos) return false;
    if (std::sscanf(line.c_str() + at + 4, "%d,%d,%d,%d", &c.x, &c.y, &c.w, &c.h) != 4) return false;
    const std::string head = line.substr(i, at - i);
    size_t sp = head.find(' ');
    if (sp == std::string::npos) return false;
    c.tag = head.substr(0, sp);
    std::string rest = head.substr(sp + 1);
    if (rest.rfind("name=", 0) == 0) {
        // The name runs to the first space, so a name cannot contain one, and the visibility word
        // has to follow it.
        sp = rest.find(' ');
        if (sp == std::string::npos) return false;
        c.name = rest.substr(5, sp - 5);
        rest = rest.substr(sp + 1);
    }
    if (rest.rfind("visible", 0) == 0)
        c.visible = true;
    else if (rest.rfind("hidden", 0) != 0)
        return false;
    const size_t text = rest.find(" text=");
    // The rest of the head is the text, spaces included. "  edit name=a visible text=x y
    // at=1,2,30,20" gives depth 1, tag edit, name a and text "x y".
    if (text != std::string::npos) c.text = rest.substr(text + 6);
    return true;
}

}  // namespace

// A "window " line opens an entry and the control lines below it are added to that entry, so the
// order of the dump is kept. Lines that do not parse are dropped, and an empty dump gives an empty
// list.
std::vector<DumpWindow> parseDump(const std::string& dump) {
    std::vector<DumpWindow> out;
    std::istringstream lines(dump);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("window ", 0) == 0) {
            DumpWindow w;
            const size_t shown = line.find(" shown=");
            if (shown == std::string::npos) continue;
            w.layout = line.substr(7, shown - 7);
            w.shown = line.compare(shown + 7, 1, "1") == 0;
            const size_t xid = line.find(" xid=0x");
            if (xid != std::string::npos) w.xid = std::strtoul(line.c_str() + xid + 7, nullptr, 16);
            w.drawn = line.find(" drawn=1") != std::string::npos;
            out.push_back(std::move(w));
        } else if (!out.empty()) {
            DumpControl c;
            // A failed parse may leave c half filled, so it is added only on success.
            if (parseControl(line, c)) out.back().controls.push_back(std::move(c));
        }
    }
    return out;
}

// 0 means no main window is shown yet, which lets callers use it as a wait condition even on an
// empty dump.
unsigned long mainXid(const std::string& dump) {
    for (const auto& w : parseDump(dump))
        if (w.layout == "LAYOUT:XML_MAINWND" && w.shown) return w.xid;
    return 0;
}

// Also false when no main window is shown, so waiting on it covers both the window appearing and
// its drawing.
bool mainDrawn(const std::string& dump) {
    for (const auto& w : parseDump(dump))
        if (w.layout == "LAYOUT:XML_MAINWND" && w.shown) return w.drawn;
    return false;
}

// The result points into windows, so it is valid only as long as that vector lives unchanged. *xid
// is written only on a match; clickWhere depends on that to tell success from failure.
const DumpControl* findShown(const std::vector<DumpWindow>& windows, const std::string& name,
                             const std::string& text, unsigned long* xid) {
    // The newest window first: a prompt covers the main window.
    for (auto w = windows.rbegin(); w != windows.rend(); ++w) {
        if (!w->shown || w->xid == 0) continue;
        for (const auto& c : w->controls) {
            // A control without area has no middle to click, even if it is marked visible.
            if (!c.visible || c.w <= 0 || c.h <= 0) continue;
            // Both comparisons are exact, and text counts only when name is empty.
            if (name.empty() ? c.text == text : c.name == name) {
                if (xid) *xid = w->xid;
                return &c;
            }
        }
    }
    return nullptr;
}

// Looser than findShown: part of a text is enough, or a whole name, and neither the control's size
// nor the window's id is looked at.
bool showsText(const std::string& dump, const std::string& text) {
    for (const auto& w : parseDump(dump)) {
        if (!w.shown) continue;
        for (const auto& c : w.controls)
            if (c.visible && (c.text.find(text) != std::string::npos || c.name == text)) return true;
    }
    return false;
}

ProgramWindow::ProgramWindow(pid_t pid, std::string dumpPath, std::string display)
    : pid_(pid), dumpPath_(std::move(dumpPath)), display_(std::move(display)) {}

ProgramWindow::~ProgramWindow() {
    if (dpy_) XCloseDisplay(dpy(dpy_));
}

bool ProgramWindow::ended() const {
    // A child not yet reaped is a zombie; one reaped elsewhere is gone.
    const std::vector<std::string> f = statFields(pid_);
    // Z is a zombie and X a dead process; no fields means that its stat file could not be read.
    return f.empty() || f[0] == "Z" || f[0] == "X";
}

namespace {

// How the program ended, from its zombie's exit code (field 52) while it is
// not reaped yet.
std::string howEnded(pid_t pid) {
    const std::vector<std::string> f = statFields(pid);
    // Field 52 sits at index 52 - 3 = 49, so at least 50 entries are needed.
    if (f.size() < 50) return "the program (pid " + std::to_string(pid) + ") has ended";
    // The field is encoded like a wait() status, hence the same macros: 9 reads as killed by
    // signal 9, 256 as exit status 1.
    const int status = std::atoi(f[49].c_str());
    std::string how = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                          : "exit status " + std::to_string(WEXITSTATUS(status));
    return "the program (pid " + std::to_string(pid) + ") has ended: " + how;
}

}  // namespace

bool ProgramWindow::takesDumpSignal() const {
    // Blocked and caught: a mask inherited across the exec (the program not
    // yet at its own set-up) shows the block without the handler.
    const std::string status = readAll("/proc/" + std::to_string(pid_) + "/status");
    auto marked = [&](const char* field) {
        const size_t at = status.find(field);
        if (at == std::string::npos) return false;
        // The mask is hexadecimal with bit n - 1 for signal n: where SIGUSR1 is 10, that is 0x200.
        // The 7 skips either field name with its colon.
        return ((std::stoull(status.substr(at + 7), nullptr, 16) >> (SIGUSR1 - 1)) & 1) != 0;
    };
    // SIGUSR1 ends a process that has no handler for it, so dump() must not send it before this
    // holds.
    return marked("SigBlk:") && marked("SigCgt:");
}

// Returns "" when the program ends, the signal cannot be sent or the time runs out; last_ then
// keeps the previous dump. Both waits share one deadline.
std::string ProgramWindow::dump(std::chrono::milliseconds limit) {
    std::error_code ec;
    // The old file has to go before the signal is sent: afterwards, the file's mere existence is
    // taken as the answer.
    fs::remove(dumpPath_, ec);
    const auto end = std::chrono::steady_clock::now() + scaled(limit);
    auto waitFor = [&](const std::function<bool()>& f) {
        // The condition is tested before the clock, so one that already holds succeeds even at the
        // deadline.
        while (!f()) {
            if (std::chrono::steady_clock::now() >= end || ended()) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    };
    if (!waitFor([&] { return takesDumpSignal(); })) return "";
    if (kill(pid_, SIGUSR1) != 0) return "";
    // Written whole: the program renames it into place.
    if (!waitFor([&] { return fs::exists(dumpPath_); })) return "";
    last_ = readAll(dumpPath_);
    return last_;
}

// Returns the last dump whether or not pred held; failure_ is empty only on success. pred is also
// called with "" when no dump came, so it must cope with that. Each dump() has its own default
// limit, so the whole wait can run past this one.
std::string ProgramWindow::dumpUntil(const std::function<bool(const std::string&)>& pred,
                                     std::chrono::milliseconds limit) {
    std::string d;
    failure_.clear();
    const auto end = std::chrono::steady_clock::now() + scaled(limit);
    for (;;) {
        d = dump();
        if (pred(d)) return d;
        // Its last words may still be on the way: the dump above came or
        // not, and a program that has ended shows nothing more.
        if (ended()) {
            failure_ = howEnded(pid_) + " (waited for within " + bound(limit) + ")";
            return d;
        }
        if (std::chrono::steady_clock::now() >= end) {
            failure_ = "not within " + bound(limit) + (d.empty() ? ": no dump came" : "");
            return d;
        }
        std::this_thread::sleep_for(100ms);
    }
}

unsigned long ProgramWindow::mainWindow(std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    const unsigned long xid = mainXid(dumpUntil([](const std::string& d) { return mainXid(d) != 0; }, limit));
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (xid != 0) {
        // Seen in the test's output: how close a start comes to its bound.
        std::fprintf(stderr, "xdrive: the main window of pid %d came after %lld ms\n", static_cast<int>(pid_),
                     static_cast<long long>(took.count()));
    } else {
        failure_ = "no main window: " + failure_;
    }
    return xid;
}

// x and y are relative to the window. True means that the events were sent, not that the program
// acted on them.
bool ProgramWindow::clickAt(unsigned long xid, int x, int y) {
    if (!dpy_) dpy_ = XOpenDisplay(display_.c_str());
    if (!dpy_) return false;
    Display* d = dpy(dpy_);
    Window child = 0;
    int rx = 0, ry = 0;
    // XTEST moves the pointer in screen coordinates, so the point is translated to the root window
    // first.
    if (!XTranslateCoordinates(d, xid, DefaultRootWindow(d), x, y, &rx, &ry, &child)) return false;
    XTestFakeMotionEvent(d, DefaultScreen(d), rx, ry, CurrentTime);
    XSync(d, False);
    // XSync waits for the X server, not for the program; the pause gives the program time to see
    // the pointer arrive before the press.
    std::this_thread::sleep_for(30ms);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(30ms);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
    return true;
}

bool ProgramWindow::clickWhere(
    const std::function<const DumpControl*(const std::vector<DumpWindow>&, unsigned long*)>& find,
    std::chrono::milliseconds limit) {
    unsigned long xid = 0;
    int x = 0, y = 0;
    dumpUntil(
        [&](const std::string& d) {
            // The vector dies with this call and c points into it, so the middle is worked out
            // here and only numbers are kept: x 100 and width 40 give 120.
            const std::vector<DumpWindow> windows = parseDump(d);
            const DumpControl* c = find(windows, &xid);
            if (!c) return false;
            x = c->x + c->w / 2;
            y = c->y + c->h / 2;
            return true;
        },
        limit);
    // Still 0 only if no dump had a match, as find sets it together with its result.
    if (xid == 0) {
        failure_ = "the control was not shown: " + failure_;
        return false;
    }
    return clickAt(xid, x, y);
}

bool ProgramWindow::click(const std::string& name, std::chrono::milliseconds limit) {
    return clickWhere([&](const auto& ws, unsigned long* xid) { return findShown(ws, name, "", xid); },
                      limit);
}

bool ProgramWindow::clickText(const std::string& text, std::chrono::milliseconds limit) {
    // The empty name makes findShown compare the control's whole text.
    return clickWhere([&](const auto& ws, unsigned long* xid) { return findShown(ws, "", text, xid); },
                      limit);
}

// The keys go to whatever has the keyboard focus, so click the field first. On false, the
// characters before the failing one have already been typed.
bool ProgramWindow::type(const std::string& ascii) {
    if (!dpy_) dpy_ = XOpenDisplay(display_.c_str());
    if (!dpy_) return false;
    Display* d = dpy(dpy_);
    for (const char ch : ascii) {
        // Latin-1 keysyms are the characters themselves.
        const KeyCode code = XKeysymToKeycode(d, static_cast<KeySym>(static_cast<unsigned char>(ch)));
        if (code == 0) return false;
        XTestFakeKeyEvent(d, code, True, CurrentTime);
        XTestFakeKeyEvent(d, code, False, CurrentTime);
        XSync(d, False);
        std::this_thread::sleep_for(15ms);
    }
    return true;
}

// Sends Ctrl+A to the focused control, so that a following type() replaces its content instead of
// adding to it.
bool ProgramWindow::selectAll() {
    if (!dpy_) dpy_ = XOpenDisplay(display_.c_str());
    if (!dpy_) return false;
    Display* d = dpy(dpy_);
    const KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L);
    const KeyCode a = XKeysymToKeycode(d, XK_a);
    if (ctrl == 0 || a == 0) return false;
    XTestFakeKeyEvent(d, ctrl, True, CurrentTime);
    XTestFakeKeyEvent(d, a, True, CurrentTime);
    XTestFakeKeyEvent(d, a, False, CurrentTime);
    // Control is released last; left down, it would turn later typing into shortcuts.
    XTestFakeKeyEvent(d, ctrl, False, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(15ms);
    return true;
}

// Without a display or a readable window, the result is a default Placement.
Placement ProgramWindow::placement(unsigned long xid) {
    Placement p;
    if (!dpy_) dpy_ = XOpenDisplay(display_.c_str());
    if (!dpy_ || xid == 0) return p;
    Display* d = dpy(dpy_);
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, xid, &a)) return p;
    p.mapped = a.map_state == IsViewable;
    p.width = a.width;
    p.height = a.height;
    p.screenWidth = WidthOfScreen(a.screen);
    p.screenHeight = HeightOfScreen(a.screen);
    Window child = 0;
    // The attributes give a position relative to the parent, which may be a window manager's
    // frame; translating the window's own corner gives the place on the screen.
    XTranslateCoordinates(d, xid, DefaultRootWindow(d), 0, 0, &p.x, &p.y, &child);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length is counted in 32-bit units, so up to 4096 bytes of title are read.
    if (XGetWindowProperty(d, xid, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(d, "UTF8_STRING", False), &type, &format, &count, &after,
                           &data) == Success &&
        data) {
        p.title.assign(reinterpret_cast<const char*>(data), count);
        XFree(data);
    }
    // Falls back to the older WM_NAME property for a window without a UTF-8 title.
    if (p.title.empty()) {
        char* name = nullptr;
        if (XFetchName(d, xid, &name) && name) {
            p.title = name;
            XFree(name);
        }
    }
    return p;
}

Shot ProgramWindow::screenshot(const std::string& png, size_t minColours, std::chrono::milliseconds limit,
                               unsigned long xid) {
    // A window not yet painted shows few distinct colours, so their number serves as the sign that
    // it was drawn.
    return screenshotWhen(
        png, [minColours](const Shot& s) { return s.colours >= minColours; }, limit, xid);
}

// Captures until drawn accepts a saved shot or the time is up, and returns the last try either
// way, so the caller has to check the result. Each capture overwrites the same PNG.
Shot ProgramWindow::screenshotWhen(const std::string& png, const std::function<bool(const Shot&)>& drawn,
                                   std::chrono::milliseconds limit, unsigned long xid) {
    if (xid == 0) xid = mainXid(last_.empty() ? dump() : last_);
    Shot s;
    if (xid == 0) return s;
    if (!dpy_) dpy_ = XOpenDisplay(display_.c_str());
    if (!dpy_) return s;
    Display* d = dpy(dpy_);
    const auto end = std::chrono::steady_clock::now() + scaled(limit);
    for (;;) {
        // Counts start afresh, so a window that has since gone is not reported with the figures of
        // an earlier try.
        s = Shot{};
        XWindowAttributes a{};
        // XGetImage on a window that is not viewable is an X error, and Xlib's default handler for
        // those ends the process.
        if (XGetWindowAttributes(d, xid, &a) && a.map_state == IsViewable) {
            XImage* img = XGetImage(d, xid, 0, 0, static_cast<unsigned>(a.width),
                                    static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
            if (img) {
                s.width = a.width;
                s.height = a.height;
                cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_RGB24, a.width, a.height);
                auto* data = cairo_image_surface_get_data(surf);
                const int stride = cairo_image_surface_get_stride(surf);
                std::set<unsigned long> colours;
                for (int y = 0; y < a.height; ++y)
                    for (int x = 0; x < a.width; ++x) {
                        const unsigned long px = XGetPixel(img, x, y) & 0xffffff;
                        colours.insert(px);
                        // Light means that all three channels are above 200: 0xf0f0f0 counts, pure
                        // red 0xff0000 does not.
                        if (((px >> 16) & 0xff) > 200 && ((px >> 8) & 0xff) > 200 && (px & 0xff) > 200)
                            ++s.light;
                        *reinterpret_cast<uint32_t*>(data + y * stride + x * 4) = static_cast<uint32_t>(px);
                    }
                s.colours = colours.size();
                // The pixels were written straight into the surface's memory, so cairo has to be
                // told before it reads them.
                cairo_surface_mark_dirty(surf);
                std::error_code ec;
                fs::create_directories(fs::path(png).parent_path(), ec);
                s.saved = cairo_surface_write_to_png(surf, png.c_str()) == CAIRO_STATUS_SUCCESS;
                cairo_surface_destroy(surf);
                XDestroyImage(img);
            }
        }
        // Tested after the capture, so even a zero limit gets one try; drawn is asked only about a
        // shot that was saved.
        if ((s.saved && drawn(s)) || std::chrono::steady_clock::now() >= end) return s;
        std::this_thread::sleep_for(100ms);
    }
}

}  // namespace qor::testing::xdrive
