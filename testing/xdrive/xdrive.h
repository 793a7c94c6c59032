#pragma once
// Drives the real program on an X display from outside its process, as a
// user would: the window dump it writes on SIGUSR1 (QOR_UI_DUMP) says which
// page is up and where each control is; clicks and keys are real input
// events (XTest); screenshots are the window's pixels from the X server.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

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
    std::vector<DumpControl> controls;
};

std::vector<DumpWindow> parseDump(const std::string& dump);
// The main window's id (0: not in the dump or not shown).
unsigned long mainXid(const std::string& dump);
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
};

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
    const std::string& lastDump() const { return last_; }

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
};

}  // namespace qor::testing::xdrive
