// What every page shares: the caption's look per page (the chrome), the
// modal prompt and the loading dialog.

#include "app/text.h"
#include "ui/main_dlg.h"

namespace qor::ui {

namespace {
constexpr const char* kCaptionButtons[] = {"btn_min", "btn_close", "btn_menu"};
}

void CMainDlg::setPageChrome(int style) {
    Control* caption = findByName("app_caption");
    auto buttons = [&](bool shown) {
        for (const char* name : kCaptionButtons)
            if (Control* b = findByName(name)) b->setVisible(shown, shown);
    };
    auto set = [&](const char* key, const char* value) {
        if (caption) caption->setAttribute(key, value);
    };
    switch (style) {
        case 11:
            set("skin", "image_splash_caption_png");
            buttons(false);
            break;
        case 10:
        case 12:
        case 13:
        case 14:
        case 105:
        case 106:
            buttons(true);
            set("skin", "");
            set("colorBkgnd", "#ffffffff");
            break;
        case 15:
            buttons(true);
            set("skin", "");
            set("colorBkgnd", "#eeeeeeff");
            break;
        case 100:
        case 101:
            set("skin", "image_caption_png");
            break;
        case 102:
        case 103:
            set("skin", "image_caption2_png");
            break;
        default:
            set("skin", "");
            break;
    }
}

// ---- prompt

MsgPrompt::MsgPrompt(Application& app, const std::wstring* text)
    : HostDialog(app, "LAYOUT:xml_prompt"), text_(text) {}

bool MsgPrompt::handleWindowMessage(UINT msg, WPARAM, LPARAM, LRESULT& result) {
    if (msg == WM_SIZE) setRoundCorners(4, 4);
    if (msg != WM_INITDIALOG) return false;
    if (Control* t = findByName("prompt_text"); t && text_) t->setText(app::WideToUtf8(*text_));
    result = 1;
    return true;
}

void showPrompt(Application& app, Hwnd owner, const std::wstring& text) {
    MsgPrompt prompt(app, &text);
    prompt.doModal(owner);
}

void CMainDlg::prompt(const std::wstring& text) {
    showPrompt(app(), hwnd(), text);
}

// ---- loading dialog

AsyncLoading::AsyncLoading(Application& app) : HostDialog(app, "LAYOUT:xml_loading") {}

bool AsyncLoading::handleWindowMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) {
    if (msg == WM_CREATE) {
        result = hostProc(msg, wp, lp);
        if (auto* l = find<SLoading>("velmr_async_loading")) l->start();
        return true;
    }
    if (msg == WM_DESTROY) {
        if (auto* l = find<SLoading>("velmr_async_loading")) l->stop();
        result = hostProc(msg, wp, lp);
        return true;
    }
    if (msg == WM_SIZE) setRoundCorners(4, 4);
    return false;
}

void CMainDlg::postShowLoading() {
    app().messages().postMessage(hwnd(), WM_SHOW_LOADING);
}

void CMainDlg::postHideLoading() {
    app().messages().postMessage(hwnd(), WM_HIDE_LOADING);
}

// Shows and hides are counted: the dialog is open while shows outnumber
// hides, so two requests keep one dialog until both answered, and a hide
// that overtook its show leaves nothing open.
void CMainDlg::onShowLoading() {
    ++loadingRequests_;
    if (loadingDialog_) return;  // the running dialog covers this request too
    while (loadingRequests_ > 0) {
        AsyncLoading dialog(app());
        loadingDialog_ = &dialog;
        const int r = dialog.doModal(hwnd());
        loadingDialog_ = nullptr;
        if (r == -1) break;  // quit or not created: the outer loop ends
    }
}

void CMainDlg::onHideLoading() {
    --loadingRequests_;
    if (loadingRequests_ <= 0 && loadingDialog_) loadingDialog_->endDialog(1);
}

}  // namespace qor::ui
