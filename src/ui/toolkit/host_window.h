#pragma once
// Host windows (a layout with a window handle), modal dialogs and the
// message box.

#include <memory>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "ui/toolkit/control.h"
#include "ui/toolkit/messages.h"

namespace qor::ui {

class Application;

inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;
inline constexpr UINT MB_OK = 0;
inline constexpr UINT MB_OKCANCEL = 1;
inline constexpr UINT MB_YESNOCANCEL = 3;
inline constexpr UINT MB_YESNO = 4;
inline constexpr UINT MB_ICONQUESTION = 0x20;
inline constexpr UINT MB_ICONEXCLAMATION = 0x30;
inline constexpr UINT MB_ICONINFORMATION = 0x40;

class HostWindow : public MessageHandler {
public:
    // layout: "LAYOUT:name" or "name" (type LAYOUT).
    HostWindow(Application& app, std::string layout);
    // Over a layout element held in memory (a template); copied.
    HostWindow(Application& app, const pugi::xml_node& layoutRoot);
    ~HostWindow() override;

    // Registers the handle and sends WM_CREATE, whose host handling builds
    // the content from the layout. Null handle on failure.
    Hwnd create(Hwnd owner = kNullHwnd);
    bool destroy();  // WM_DESTROY, then the handle dies
    Hwnd hwnd() const { return hwnd_; }
    Hwnd owner() const { return owner_; }
    Application& app() const { return app_; }
    const std::string& layoutName() const { return layout_; }

    void show(bool shown);
    bool isShown() const { return shown_; }
    void enableInput(bool enabled);
    bool inputEnabled() const { return inputEnabled_; }
    // A click on c (maybe null) while input is off (a modal dialog over the
    // window): dropped unless the window acts on it (true).
    virtual bool clickRefused(Control* /*c*/) { return false; }
    void centre();
    bool minimised() const { return minimised_; }
    void setMinimised(bool m) { minimised_ = m; }
    // The rounded frame of borderless windows (corner ellipse w x h).
    void setRoundCorners(int ellipseW, int ellipseH);
    // The control that takes the keyboard (an edit), or none: a click into
    // an edit sets it, and a page sets it when it opens so that typing needs
    // no click first. Only a control of this window; the back end follows.
    void setFocus(Control* c);
    Control* focus() const { return focus_; }
    // A control of this window is being destroyed.
    void controlGone(const Control* c) {
        if (focus_ == c) focus_ = nullptr;
    }

    Control& root() { return *root_; }
    Control* findByName(const std::string& name) { return root_->findByName(name); }
    Control* findById(int id) { return root_->findById(id); }
    template <class T>
    T* find(const std::string& name) {
        return dynamic_cast<T*>(findByName(name));
    }
    // Errors of the last layout load.
    const std::vector<std::string>& loadErrors() const { return errors_; }

    // Timelines: one onNextFrame per registered handler per frame.
    void registerTimeline(TimelineHandler* h);
    void unregisterTimeline(TimelineHandler* h);
    size_t timelineCount() const { return timelines_.size(); }
    void onFrame();

    // Receives every event that bubbles out of the control tree.
    virtual bool handleEvent(Event& e);
    // Enter or Escape that the focused control (focus, or none) did not
    // take. Enter presses the default button: the shown, enabled control
    // marked default="1" nearest to the focus. True when taken.
    virtual bool dialogKey(uint32_t key, Control* focus = nullptr);
    // The message chain: handleWindowMessage, then hostProc (host handling
    // and the default procedure).
    LRESULT dispatchMessage(UINT msg, WPARAM wp, LPARAM lp) final;
    LRESULT hostProc(UINT msg, WPARAM wp, LPARAM lp);
    // Relayout after a size change of the root.
    void relayout();
    // Between begin and end (nested) relayouts are held back; the last end
    // runs the one pass they asked for, so building many items costs one.
    void beginLayoutBatch() { ++layoutBatch_; }
    void endLayoutBatch();
    // Whole-window layout passes run so far (tests count them).
    int layoutPasses() const { return layoutPasses_; }

protected:
    // The window's own message map; true when it took the message.
    virtual bool handleWindowMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result);
    // Builds the content; false when the layout cannot be used.
    bool buildContent();

private:
    Application& app_;
    std::string layout_;
    pugi::xml_document inline_;
    Hwnd hwnd_ = kNullHwnd;
    Hwnd owner_ = kNullHwnd;
    std::unique_ptr<Control> root_;
    std::vector<std::string> errors_;
    std::vector<TimelineHandler*> timelines_;
    Control* focus_ = nullptr;
    bool shown_ = false;
    bool inputEnabled_ = true;
    bool minimised_ = false;
    bool built_ = false;
    int layoutBatch_ = 0;
    bool layoutPending_ = false;
    int layoutPasses_ = 0;
};

class HostDialog : public HostWindow {
public:
    using HostWindow::HostWindow;
    // Runs the dialog modally over owner (disabled meanwhile) until
    // endDialog; returns its code, or -1 when it could not be created or a
    // quit ended the loop (the quit stays pending).
    int doModal(Hwnd owner = kNullHwnd);
    // Hides the dialog at once; the modal loop then returns code.
    void endDialog(int code);
    bool running() const { return running_; }
    bool handleEvent(Event& e) override;  // command ids 1 and 2 end it
    // Escape closes the dialog as the close of its frame does (WM_CLOSE).
    bool dialogKey(uint32_t key, Control* focus = nullptr) override;

private:
    bool running_ = false;
    bool ended_ = false;
    int code_ = 0;
};

// A message box from the application's template (or the built-in one):
// "msgtitle", "msgtext", the icon images and "btnSwitch" with 1 to 3
// buttons. Returns the id of the button pressed (IDOK, IDCANCEL, IDYES,
// IDNO) or -1.
int messageBox(Application& app, Hwnd owner, const std::string& text, const std::string& caption, UINT type);

}  // namespace qor::ui
