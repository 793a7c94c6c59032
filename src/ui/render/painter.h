#pragma once
// Paints a host window's control tree: background colour, skin (with the
// state from hover, press, check and enable), border, text with the
// control's font, colour and alignment, then the children clipped to it.
// Controls with drawing of their own implement CustomPaint.

#include "ui/render/render_target.h"
#include "ui/render/skins.h"
#include "ui/toolkit/host_window.h"

namespace qor::ui {

class Painter;

class CustomPaint {
public:
    virtual ~CustomPaint() = default;
    // Draws the control itself (children are drawn by the painter after).
    virtual void paint(RenderTarget& rt, Painter& painter) = 0;
};

// What the pointer does, for the state of skins.
struct PointerState {
    const Control* hover = nullptr;
    const Control* pressed = nullptr;
    const Control* focus = nullptr;
    // Text an input method is composing in the focused edit (not yet typed).
    std::string preedit;
};

class Painter {
public:
    explicit Painter(Application& app) : app_(app) {}
    void paintWindow(HostWindow& w, RenderTarget& rt, const PointerState& ps = {});
    void paintControl(Control& c, RenderTarget& rt);
    void paintTabHeaders(TabCtrl& tab, RenderTarget& rt);
    // A subtree drawn on a surface of its own (a drop-down list in its popup).
    void paintSubtree(Control& c, RenderTarget& rt, const PointerState& ps = {});

    // Pieces own controls reuse.
    void paintBackground(Control& c, RenderTarget& rt);
    void paintText(Control& c, RenderTarget& rt, const std::string& text);
    FontSpec fontOf(const Control& c) const;
    uint32_t colourOf(const Control& c, const std::string& key, uint32_t fallback) const;
    int skinState(const Control& c, const Skin& s) const;
    Skin* skinOf(const Control& c, const std::string& key = "skin");
    Application& app() { return app_; }
    // The caret position (in characters) nearest to window x in the edit's
    // text as it is drawn.
    size_t caretAt(Control& edit, RenderTarget& rt, int x);
    // Controls drawn by this painter so far (those outside the clip are not).
    int painted() const { return painted_; }

private:
    void paintTree(Control& c, RenderTarget& rt);
    Application& app_;
    PointerState ps_;
    int painted_ = 0;
};

// The deepest visible, enabled control at a window point that takes clicks
// or text (buttons, links, check and radio boxes, edits, item panels, combo
// views); null when there is none.
Control* hitTest(Control& root, int x, int y);

}  // namespace qor::ui
