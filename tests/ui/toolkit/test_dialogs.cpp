// Modal dialogs, the message box, quit inside dialogs, the application
// window's end, timelines, menus and the tray.

#include <gtest/gtest.h>

#include <functional>

#include "tests/ui/toolkit/app_fixture.h"
#include "ui/toolkit/host_window.h"
#include "ui/toolkit/menu.h"

namespace qor::ui {
namespace {

// Most of these tests act from inside a running modal dialog. doModal does not return until the
// dialog ends, so a test first hands whenIdle a step, which runs once the dialog's own loop is out
// of work, looks at the open dialog and ends it. The main window's handler opens its loading
// dialog the same way, so further messages reach that handler while an earlier call of it is still
// waiting. The fixture supplies the application, message system, driver, menu and tray that the
// tests share.
constexpr UINT kShowLoading = WM_USER + 15;
constexpr UINT kHideLoading = WM_USER + 16;

// A main window with the loading-dialog messages of the client.
class MainWnd : public HostWindow {
public:
    explicit MainWnd(Application& app) : HostWindow(app, "LAYOUT:XML_MAINWND") {}
    // Destroying the window here lets messages sent on the way still reach this class's handler.
    // Once the base destructor runs, virtual calls no longer get here.
    ~MainWnd() override { destroy(); }
    // This handler is re-entered: the show message stays inside doModal while the hide message
    // arrives in a nested call and ends that dialog.
    bool handleWindowMessage(UINT msg, WPARAM, LPARAM, LRESULT& result) override {
        result = 0;
        if (msg == kShowLoading) {
            HostDialog loading(app(), "LAYOUT:xml_loading");
            // The pointer refers to a local object, so it is set only while doModal runs and
            // cleared before the dialog goes out of scope.
            loadingDialog = &loading;
            results.push_back(loading.doModal(hwnd()));
            loadingDialog = nullptr;
            return true;
        }
        if (msg == kHideLoading) {
            // Without a running loading dialog the pointer is null, and the hide message counts as
            // handled but changes nothing.
            if (loadingDialog) loadingDialog->endDialog(1);
            return true;
        }
        return false;
    }
    HostDialog* loadingDialog = nullptr;
    std::vector<int> results;
};

class Dialogs : public ::testing::Test, public testsupport::AppFixture {
protected:
    void SetUp() override {
        ASSERT_NE(main.create(), kNullHwnd);
        main.show(true);
    }
    MainWnd main{app};
};

TEST_F(Dialogs, ModalDialogDisablesItsOwnerAndEndDialogHidesAtOnce) {
    HostDialog prompt(app, "LAYOUT:xml_prompt");
    bool hiddenAtOnce = false;
    driver.whenIdle([&] {
        EXPECT_TRUE(prompt.running());
        EXPECT_TRUE(prompt.isShown());
        EXPECT_FALSE(main.inputEnabled());
        EXPECT_EQ(driver.openDialogs().size(), 1u);
        // The main window takes no clicks while the prompt runs.
        EXPECT_FALSE(driver.click("btn_menu"));
        prompt.endDialog(7);
        // Read inside the step, before doModal has returned, to show that endDialog itself hides
        // the window.
        hiddenAtOnce = !prompt.isShown();
    });
    EXPECT_EQ(prompt.doModal(main.hwnd()), 7);
    EXPECT_TRUE(hiddenAtOnce);
    EXPECT_TRUE(main.inputEnabled());
    // The dialog object still exists here, but its window is already gone when doModal returns.
    EXPECT_FALSE(ms.isWindow(prompt.hwnd()));
    EXPECT_TRUE(driver.openDialogs().empty());
}

TEST_F(Dialogs, ButtonsWithIdsOneAndTwoEndTheDialog) {
    // IDOK is 1 and IDCANCEL is 2, the ids of the two buttons in the layout, and doModal returns
    // the id of the one pressed.
    for (int id : {IDOK, IDCANCEL}) {
        SCOPED_TRACE(id);
        auto* mem = new MemoryProvider;
        mem->add("LAYOUT", "two",
                 R"x(<window size="100,60"><button id="1" name="ok"/><button id="2" name="no"/></window>)x");
        // The shared pointer takes ownership of the raw provider here. Each round registers a new
        // one under the same layout name.
        app.resources().addProvider(std::shared_ptr<ResourceProvider>(mem));
        HostDialog dlg(app, "LAYOUT:two");
        driver.whenIdle([&] { EXPECT_TRUE(driver.click(id == IDOK ? "ok" : "no")); });
        EXPECT_EQ(dlg.doModal(main.hwnd()), id);
    }
    HostDialog prompt(app, "LAYOUT:xml_prompt");
    driver.whenIdle([&] { EXPECT_TRUE(driver.clickControl(prompt.findById(2))); });
    EXPECT_EQ(prompt.doModal(main.hwnd()), IDCANCEL);
}

TEST_F(Dialogs, AHidePostedRightAfterItsShowStillClosesTheLoadingDialog) {
    ms.postMessage(main.hwnd(), kShowLoading);
    // This is queued before the dialog exists. The show message starts the dialog, whose own loop
    // then takes the hide message and ends it with 1.
    ms.postMessage(main.hwnd(), kHideLoading);
    driver.pump();
    EXPECT_EQ(main.results, std::vector<int>{1});
    EXPECT_EQ(main.loadingDialog, nullptr);
    EXPECT_TRUE(main.inputEnabled());
    // A hide with no loading dialog does nothing.
    ms.postMessage(main.hwnd(), kHideLoading);
    driver.pump();
    EXPECT_EQ(main.results.size(), 1u);
}

TEST_F(Dialogs, APromptOverTheLoadingDialogLeavesItRunning) {
    ms.postMessage(main.hwnd(), kShowLoading);
    std::vector<std::string> stack;
    // The outer step runs in the loading dialog's loop and starts the prompt. The inner step is
    // registered from there, so it runs in the prompt's loop and ends only the prompt.
    driver.whenIdle([&] {
        HostDialog prompt(app, "LAYOUT:xml_prompt");
        driver.whenIdle([&] {
            for (auto* d : driver.openDialogs())
                stack.push_back(d->layoutName());
            prompt.endDialog(2);
        });
        EXPECT_EQ(prompt.doModal(main.hwnd()), 2);
        EXPECT_NE(main.loadingDialog, nullptr);
        // Posted only after the prompt has returned, so the check before it can see the loading
        // dialog still open.
        ms.postMessage(main.hwnd(), kHideLoading);
    });
    driver.pump();
    EXPECT_EQ(stack, (std::vector<std::string>{"LAYOUT:xml_loading", "LAYOUT:xml_prompt"}));
    EXPECT_EQ(main.results, std::vector<int>{1});
    EXPECT_TRUE(main.inputEnabled());
}

TEST_F(Dialogs, QuitInsideADialogEndsItAndTheMainLoop) {
    HostDialog prompt(app, "LAYOUT:xml_prompt");
    int result = 0;
    // Posted as a task so that the dialog starts inside the loop of app.run and both loops are
    // active when the quit arrives.
    ms.postTask([&] { result = prompt.doModal(main.hwnd()); });
    driver.whenIdle([&] { ms.postQuitMessage(4); });
    EXPECT_EQ(app.run(main.hwnd()), 4);
    // The dialog reports -1 because no button or endDialog gave it a result, while the quit code 4
    // goes on to the outer loop.
    EXPECT_EQ(result, -1);
    EXPECT_FALSE(ms.isWindow(prompt.hwnd()));
    // The loop destroyed the main window it was given.
    EXPECT_FALSE(ms.isWindow(main.hwnd()));
}

TEST_F(Dialogs, DestroyingTheApplicationWindowEndsTheLoopWithOne) {
    ms.postMessage(main.hwnd(), WM_CLOSE);
    // No quit code is posted here, so the 1 comes from the window's destruction.
    EXPECT_EQ(app.run(main.hwnd()), 1);
    EXPECT_FALSE(ms.isWindow(main.hwnd()));
}

TEST_F(Dialogs, TheOwnerDyingDuringTheDialogIsNotTouchedAfterwards) {
    auto owner = std::make_unique<HostWindow>(app, "LAYOUT:xml_tips");
    ASSERT_NE(owner->create(), kNullHwnd);
    HostDialog prompt(app, "LAYOUT:xml_prompt");
    driver.whenIdle([&] {
        owner.reset();
        prompt.endDialog(1);
    });
    // The owner's handle is read before doModal starts, so the test itself does not use the owner
    // after the step has reset it.
    EXPECT_EQ(prompt.doModal(owner->hwnd()), 1);
}

// One message box: page is the index of the button page, one less than the number of buttons, and
// texts lists the captions in button order. A null visibleIcon means that no icon may show.
struct BoxCase {
    const char* name;
    UINT type;
    int page;
    std::vector<std::string> texts;
    const char* visibleIcon;
    const char* press;
    int result;
};

TEST_F(Dialogs, MessageBoxFromTheTemplate) {
    const BoxCase cases[] = {
        {"ok", MB_OK, 0, {"确定"}, nullptr, "button1st", IDOK},
        {"ok cancel",
         MB_OKCANCEL | MB_ICONQUESTION,
         1,
         {"确定", "取消"},
         "img_icon_question",
         "button2nd",
         IDCANCEL},
        {"yes no",
         MB_YESNO | MB_ICONEXCLAMATION,
         1,
         {"是", "否"},
         "img_icon_exclamation",
         "button1st",
         IDYES},
        {"yes no cancel",
         MB_YESNOCANCEL | MB_ICONINFORMATION,
         2,
         {"是", "否", "取消"},
         "img_icon_information",
         "button2nd",
         IDNO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        driver.whenIdle([&] {
            EXPECT_EQ(driver.text("msgtitle"), "错误");
            EXPECT_EQ(driver.text("msgtext"), "只能运行一个实例!");
            // The selected page's name comes back empty, so the page has to be checked by its
            // index.
            EXPECT_EQ(driver.selectedPage("btnSwitch"), "");
            auto* sw = driver.findAs<TabCtrl>("btnSwitch");
            ASSERT_NE(sw, nullptr);
            EXPECT_EQ(sw->curSel(), c.page);
            const char* names[] = {"button1st", "button2nd", "button3rd"};
            // The button names are the same for every page, so the lookup starts at the selected
            // page instead of the whole box.
            for (size_t i = 0; i < c.texts.size(); ++i)
                EXPECT_EQ(sw->page(c.page)->findByName(names[i])->text(), c.texts[i]);
            // All three icons are checked each time, so a wrong extra icon fails as well as a
            // missing one.
            for (const char* icon : {"img_icon_information", "img_icon_question", "img_icon_exclamation"})
                EXPECT_EQ(driver.visible(icon), c.visibleIcon && std::string(icon) == c.visibleIcon) << icon;
            EXPECT_TRUE(driver.clickControl(sw->page(c.page)->findByName(c.press)));
        });
        EXPECT_EQ(messageBox(app, kNullHwnd, "只能运行一个实例!", "错误", c.type), c.result);
    }
}

// The keys of every desktop's dialogs: Enter presses the default button
// (the prompt's one button, a message box's first, the shown one marked
// default), also from an edit that does not take it; Escape closes a dialog
// as its frame's close does.
TEST_F(Dialogs, EnterPressesTheDefaultButtonAndEscapeClosesTheDialog) {
    // The form separates the rules for Enter. The first button has no default mark and the first
    // marked one is hidden, both with id 1, so only the shown, marked button with id 2 can give
    // IDCANCEL.
    auto* mem = new MemoryProvider;
    mem->add("LAYOUT", "form",
             R"x(<window size="200,80"><edit name="field" pos="0,0,@100,@20"/>)x"
             R"x(<button id="1" name="ok" pos="0,30,@40,@20"/>)x"
             R"x(<button id="1" name="hiddenok" default="1" visible="0" pos="50,30,@40,@20"/>)x"
             R"x(<button id="2" name="no" default="1" pos="100,30,@40,@20"/></window>)x");
    app.resources().addProvider(std::shared_ptr<ResourceProvider>(mem));
    auto dialog = [&](const char* layout) {
        // The layout name is captured by value because the returned function runs after this
        // call's parameter is gone.
        return [&, layout] {
            HostDialog d(app, layout);
            return d.doModal(main.hwnd());
        };
    };
    auto box = [&](UINT type) {
        return [&, type] { return messageBox(app, main.hwnd(), "text", "title", type); };
    };
    // Each case holds a function that opens the dialog and blocks until it ends, so the key step
    // can be registered before the dialog starts.
    struct Case {
        const char* name;
        std::function<int()> run;
        const char* focus;  // the edit the key is typed in, or none
        uint32_t key;
        int result;
    };
    const Case cases[] = {
        {"prompt, Enter", dialog("LAYOUT:xml_prompt"), nullptr, VK_RETURN, IDCANCEL},
        {"prompt, Escape", dialog("LAYOUT:xml_prompt"), nullptr, VK_ESCAPE, IDCANCEL},
        {"message box, Enter", box(MB_OKCANCEL), nullptr, VK_RETURN, IDOK},
        {"message box, Escape", box(MB_OKCANCEL), nullptr, VK_ESCAPE, IDCANCEL},
        {"yes or no, Enter", box(MB_YESNO), nullptr, VK_RETURN, IDYES},
        {"form, Enter in its edit", dialog("LAYOUT:form"), "field", VK_RETURN, IDCANCEL},
        {"form, Escape in its edit", dialog("LAYOUT:form"), "field", VK_ESCAPE, IDCANCEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool taken = false;
        driver.whenIdle([&] {
            // A focus name sends the key to that edit. Without one the key goes through pressKey,
            // with no control named.
            taken = c.focus ? driver.key(c.focus, c.key) : driver.pressKey(c.key);
            // A dialog the key left open is ended here with a code of its own.
            for (HostWindow* w : driver.openDialogs())
                if (w->isShown()) static_cast<HostDialog*>(w)->endDialog(99);
        });
        EXPECT_EQ(c.run(), c.result);
        EXPECT_TRUE(taken);
        EXPECT_TRUE(driver.openDialogs().empty());
        EXPECT_TRUE(main.inputEnabled());
    }

    // The main window is no dialog: Escape leaves it, and Enter has no
    // default button on its first page.
    EXPECT_FALSE(driver.pressKey(VK_ESCAPE));
    EXPECT_FALSE(driver.pressKey(VK_RETURN));
    EXPECT_TRUE(ms.isWindow(main.hwnd()));
    EXPECT_TRUE(main.isShown());
}

TEST_F(Dialogs, MessageBoxFallsBackToTheBuiltInTemplate) {
    testing::ManualClock clock2;
    // A separate clock and message system keep this application apart from the fixture's.
    MessageSystem ms2{clock2};
    Application bare(ms2);  // no resources at all
    // With no provider registered the layout cannot be found, so setting it fails and messageBox
    // has to work without it.
    EXPECT_FALSE(bare.setMessageBoxTemplate("LAYOUT:xml_messagebox"));
    // The steps need a driver tied to this application, since its dialog runs on the second
    // message system.
    testing::UiDriver d2(bare, clock2);
    d2.whenIdle([&] {
        EXPECT_EQ(d2.text("msgtext"), "【消息框皮肤】读取失败");
        EXPECT_EQ(d2.text("msgtitle"), "提示");
        EXPECT_TRUE(d2.click("button1st"));
    });
    EXPECT_EQ(messageBox(bare, kNullHwnd, "【消息框皮肤】读取失败", "提示", MB_OK), IDOK);
}

TEST_F(Dialogs, TimelinesTickOncePerFrameWhileRegistered) {
    struct Spinner : TimelineHandler {
        int frames = 0;
        void onNextFrame() override { ++frames; }
    } a, b;
    main.registerTimeline(&a);
    main.registerTimeline(&a);  // once only
    main.registerTimeline(&b);
    driver.frames(3);
    main.unregisterTimeline(&a);
    driver.frames(2);
    // Three frames ran before a was removed. Had the second registration counted, this would be 6.
    // For b it is 3 + 2 = 5.
    EXPECT_EQ(a.frames, 3);
    EXPECT_EQ(b.frames, 5);
    EXPECT_EQ(main.timelineCount(), 1u);
}

TEST_F(Dialogs, AnAnimatedControlLeavesTheTimelinesWhenItGoesOrHides) {
    struct Spin : Control, TimelineHandler {
        Spin() : Control("loading") {}
        void onNextFrame() override { ++*frames; }
        // The count lives in the test, so it can still be read after the control has been
        // destroyed.
        int* frames;
    };
    int frames = 0;
    Control* page = main.findByName("P2");
    auto spin = std::make_unique<Spin>();
    spin->frames = &frames;
    // The page owns the control after the move. This pointer stays usable only until removeChild
    // destroys the control.
    Spin* raw = spin.get();
    page->addChild(std::move(spin));
    main.registerTimeline(raw);
    driver.frames(2);
    raw->setVisible(false);  // hiding stops the animation
    driver.frames(2);
    // The two frames after hiding add nothing. The control is still a child of the page, so it can
    // be registered again below.
    EXPECT_EQ(frames, 2);
    main.registerTimeline(raw);
    page->removeChild(raw);  // destroyed while registered
    EXPECT_EQ(main.timelineCount(), 0u);
    driver.frames(1);
    EXPECT_EQ(frames, 2);
}

TEST_F(Dialogs, MenuChoiceArrivesAsACommand) {
    struct Cmd : HostWindow {
        using HostWindow::HostWindow;
        bool handleWindowMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT&) override {
            if (msg == WM_COMMAND) commands.push_back({static_cast<int>(wp), static_cast<int>(lp)});
            return msg == WM_COMMAND;
        }
        std::vector<std::pair<int, int>> commands;
    } owner(app, "LAYOUT:xml_tips");
    ASSERT_NE(owner.create(), kNullHwnd);
    // This answers one menu only, so the second trackMenu below returns 0 as if the user had
    // dismissed it.
    menu.choose(5);
    EXPECT_EQ(app.trackMenu("smenuex:menuex_settings", owner.hwnd(), Point{10, 10}), 5);
    EXPECT_EQ(app.trackMenu("smenuex:menuex_settings", owner.hwnd(), Point{10, 10}), 0);  // dismissed
    driver.pump();
    // The dismissed menu sends no command, so one entry is left: the chosen id 5 in wp and 0 in
    // lp.
    EXPECT_EQ(owner.commands, (std::vector<std::pair<int, int>>{{5, 0}}));
    EXPECT_EQ(menu.tracked(), 2);
    EXPECT_EQ(menu.lastMenu().items().size(), 5u);
    EXPECT_EQ(app.trackMenu("smenuex:none", owner.hwnd(), Point{}), 0);
    owner.destroy();
}

TEST_F(Dialogs, TrayIconOnTheNullAndARecordingBackEnd) {
    NullTrayBackend none;
    {
        TrayIcon icon(none);
        EXPECT_FALSE(icon.add());  // not initialised
        icon.init(main.hwnd(), "ICON_LOGO", NIF_MESSAGE | NIF_ICON | NIF_TIP, 2125, 100, "MiRvApp");
        // The icon is initialised now, so this failure comes from the back end, and lastError says
        // so.
        EXPECT_FALSE(icon.add());
        EXPECT_EQ(icon.lastError(), "no tray host");
    }
    {
        TrayIcon icon(tray);
        EXPECT_FALSE(icon.add());
        icon.init(main.hwnd(), "ICON_LOGO", 7, 2125, 100, "MiRvApp");
        EXPECT_TRUE(icon.add());
        ASSERT_EQ(tray.icons().size(), 1u);
        EXPECT_EQ(tray.icons()[0].callbackMessage, 2125u);
        EXPECT_EQ(tray.icons()[0].tip, "MiRvApp");
        EXPECT_EQ(tray.icons()[0].flags, 7u);
        // Clicks reach the window as the callback message.
        struct Sink : MessageHandler {
            std::vector<std::pair<WPARAM, LPARAM>> got;
            LRESULT dispatchMessage(UINT msg, WPARAM wp, LPARAM lp) override {
                if (msg == 2125) got.push_back({wp, lp});
                return 0;
            }
        } sink;
        Hwnd sh = ms.registerWindow(&sink);
        TrayIcon sinkIcon(tray);
        sinkIcon.init(sh, "ICON_LOGO", 7, 2125, 100, "MiRvApp");
        // Nothing may be queued for an icon that is not added, so this click must be absent from
        // the list checked below.
        EXPECT_FALSE(sinkIcon.notify(ms, WM_LBUTTONDOWN));  // not added yet
        ASSERT_TRUE(sinkIcon.add());
        EXPECT_TRUE(sinkIcon.notify(ms, WM_LBUTTONDOWN));
        EXPECT_TRUE(sinkIcon.notify(ms, WM_RBUTTONDOWN));
        driver.pump();
        // The icon's id 100 arrives as wp and the mouse message as lp: WM_LBUTTONDOWN is 513 and
        // WM_RBUTTONDOWN is 516.
        EXPECT_EQ(sink.got, (std::vector<std::pair<WPARAM, LPARAM>>{{100, 513}, {100, 516}}));
        sinkIcon.remove();
        // The handler is a local object, so it is unregistered before the block ends.
        ms.unregisterWindow(sh);
    }
    // The icon is removed when its object goes.
    EXPECT_TRUE(tray.icons().empty());
    // The first removal is the explicit one and the second comes from the other icon's destructor.
    // The icon already removed adds no third entry when it is destroyed.
    EXPECT_EQ(tray.calls.calls(),
              (std::vector<std::string>{"add 100", "add 100", "remove 100", "remove 100"}));
}

}  // namespace
}  // namespace qor::ui
