// Page chrome, the prompt and the counted loading dialog.
#include <gtest/gtest.h>

#include "tests/ui/main_dlg_fixture.h"

namespace qor::ui {
namespace {

using testsupport::MainDlgTest;

class Chrome : public MainDlgTest {};

TEST_F(Chrome, Placeholder) {
    open();
}

}  // namespace
}  // namespace qor::ui
