#pragma once
// Drives the real program on an X display from outside its process, as a
// user would: it is started as a process of its own (in mount namespaces of
// its own where asked), the window dump it writes on SIGUSR1 (QOR_UI_DUMP)
// says which page is up and where each control is; clicks and keys are real
// input events (XTest); screenshots are the window's pixels from the X
// server; it is stopped with SIGTERM, and killed when that does not end it
// in time.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testing/process/process.h"

namespace qor::testing::xdrive {

struct DumpControl {
    int depth = 0;
    std::string tag, name, text;
    bool visible = false;
    int x = 0, y = 0, w = 0, h = 0;  // window coordinates
};

struct DumpWindow {
    std::string layout;
    bool shown = false;
    unsigned long xid = 0;
    bool drawn = false;  // the screen shows what the dump describes
    std::vector<DumpControl> controls;
};

std::vector<DumpWindow> parseDump(const std::string& dump);
// The main window's id (0: not in the dump or not shown).
unsigned long mainXid(const std::string& dump);
// The main window is shown and the screen shows it as the dump describes
// it (drawn since its last change).
bool mainDrawn(const std::string& dump);
// A shown control of a shown window named `name`, or one whose text is
// `text` when name is empty; nullptr when none.
const DumpControl* findShown(const std::vector<DumpWindow>& windows, const std::string& name,
                             const std::string& text = "", unsigned long* xid = nullptr);
// Some shown control's text contains `text`.
bool showsText(const std::string& dump, const std::string& text);

struct Shot {
    bool saved = false;
    int width = 0, height = 0;
    size_t colours = 0;  // distinct colours: an undrawn window has one
    int light = 0;       // pixels near white (every channel above 200)
};

// Where a window is on its screen, its size, the screen's size and the
// window's title as a window manager reads it (_NET_WM_NAME, else WM_NAME).
struct Placement {
    bool mapped = false;
    int x = 0, y = 0, width = 0, height = 0;
    int screenWidth = 0, screenHeight = 0;
    std::string title;
};

// Every limit given here is a bound that catches a hang, written as the
// plain build on a quiet machine needs it with a wide margin; each is scaled
// by the run's time factor (testing/support/timing.h). A wait ends early when
// the program has ended, and failure() then says so.
class ProgramWindow {
public:
    ProgramWindow(pid_t pid, std::string dumpPath, std::string display);
    ~ProgramWindow();
    ProgramWindow(const ProgramWindow&) = delete;
    ProgramWindow& operator=(const ProgramWindow&) = delete;

    // A fresh dump; empty when none came within the limit.
    std::string dump(std::chrono::milliseconds limit = std::chrono::seconds(3));
    // Dumps until one satisfies pred (bounded); the last dump.
    std::string dumpUntil(const std::function<bool(const std::string&)>& pred,
                          std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Dumps until the main window is shown: its id, or 0 with failure()
    // saying why (not in time, or the program ended first). The default
    // leaves a start-up under the kit a wide margin.
    unsigned long mainWindow(std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Waits until a control named `name` is shown, then clicks its centre.
    bool click(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The same for the shown control whose text is `text` (prompt buttons).
    bool clickText(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Key presses for each character (letters, digits and punctuation
    // without shift) to the window under the pointer.
    bool type(const std::string& ascii);
    // Ctrl+A: what is typed next replaces the edit's text.
    bool selectAll();
    // The main window (or the window xid) as a PNG; retried until at least
    // minColours colours show or the limit passed.
    Shot screenshot(const std::string& png, size_t minColours = 20,
                    std::chrono::milliseconds limit = std::chrono::seconds(5), unsigned long xid = 0);
    // The same, retried until drawn() holds for the picture.
    Shot screenshotWhen(const std::string& png, const std::function<bool(const Shot&)>& drawn,
                        std::chrono::milliseconds limit, unsigned long xid = 0);
    // The window xid as the X server has it now.
    Placement placement(unsigned long xid);
    const std::string& lastDump() const { return last_; }
    // Why the last wait of dumpUntil, mainWindow, click or clickText ended
    // without what it waited for ("" when it was met).
    const std::string& failure() const { return failure_; }
    // The program has ended (whether or not it was reaped yet).
    bool ended() const;

private:
    bool takesDumpSignal() const;
    bool clickAt(unsigned long xid, int x, int y);
    bool clickWhere(
        const std::function<const DumpControl*(const std::vector<DumpWindow>&, unsigned long*)>& find,
        std::chrono::milliseconds limit);

    pid_t pid_;
    std::string dumpPath_;
    std::string display_;
    void* dpy_ = nullptr;
    std::string last_;
    std::string failure_;
};

// This process's environment for a program it starts, without what would
// lead the program to the test's own desktop, session bus or settings
// (DISPLAY, WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR,
// XDG_CONFIG_HOME, QOR_UI_DUMP), then `set` ("NAME=value").
std::vector<std::string> environmentWith(const std::vector<std::string>& set = {});

// Processes are started with the one process kit.
using process::Isolation;
using process::Process;
using process::ProcessSetup;

struct ProgramSetup {
    std::string exe;      // copied into `install` as "qorclient" unless one is there
    std::string install;  // its folder: the copy, its settings and logs, the dump, output.txt
    std::string display;
    std::string runtime;           // XDG_RUNTIME_DIR (the instance lock of a user)
    std::string configHome;        // XDG_CONFIG_HOME ("": install/config, never the test's own)
    std::string cwd;               // "": the install folder
    std::vector<std::string> env;  // more "NAME=value"
    std::string dump;              // the window dump ("": install/ui-dump.txt)
    // Run as another user (isolation.uid), the copy gets its install folder
    // unless this is false (a folder it cannot write; the dump then needs
    // a place it can).
    bool userOwnsInstall = true;
    Isolation isolation;
    // Started with standard input, output and error closed (no output.txt).
    bool closeStandard = false;
};

// The program as a user starts it, with its window driven from outside.
class Program : public Process {
public:
    explicit Program(const ProgramSetup& setup);
    ProgramWindow& window() { return window_; }
    const std::string& install() const { return install_; }
    // What it wrote to standard output and error.
    std::string output() const;

private:
    std::string install_;
    ProgramWindow window_;
};

}  // namespace qor::testing::xdrive
