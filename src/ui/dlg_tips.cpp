/*
 * Rounds the window's corners on WM_SIZE and answers WM_INITDIALOG with 1.
 */
#include "ui/dlg_tips.h"

namespace qor::ui {

bool DlgTips::handleWindowMessage(UINT msg, WPARAM, LPARAM, LRESULT& result) {
    if (msg == WM_SIZE) setRoundCorners(4, 4);
    if (msg != WM_INITDIALOG) return false;
    result = 1;
    return true;
}

}  // namespace qor::ui
