#include "ui/gtk/gtk_host.h"

#include <gtk/gtk.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "ui/gtk/gtk_internal.h"
#include "ui/toolkit/host_window.h"

// The loop: the core's message queue as a GLib source, and timeline frames.

namespace qor::ui {

using namespace gtkdetail;

namespace {

// The core's queue as a GLib source: ready when the core has work or a
// timer or frame is due; the eventfd wakes the poll for posts from other
// threads.
struct CoreSource {
    GSource base;
    GtkHost* host;
    gpointer fdTag;
};

gboolean corePrepare(GSource* s, gint* timeout) {
    int ms = GtkHostAccess::due(*reinterpret_cast<CoreSource*>(s)->host);
    *timeout = ms;
    return ms == 0;
}

gboolean coreCheck(GSource* s) {
    auto* cs = reinterpret_cast<CoreSource*>(s);
    if (g_source_query_unix_fd(s, cs->fdTag) & G_IO_IN) return TRUE;
    return GtkHostAccess::due(*cs->host) == 0;
}

gboolean coreDispatch(GSource* s, GSourceFunc, gpointer) {
    GtkHostAccess::dispatch(*reinterpret_cast<CoreSource*>(s)->host);
    return G_SOURCE_CONTINUE;
}

GSourceFuncs kCoreFuncs = {corePrepare, coreCheck, coreDispatch, nullptr, nullptr, nullptr};

}  // namespace

GtkHost::GtkHost(MessageSystem& messages) : messages_(messages) {
    eventFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    source_ = g_source_new(&kCoreFuncs, sizeof(CoreSource));
    auto* cs = reinterpret_cast<CoreSource*>(source_);
    cs->host = this;
    cs->fdTag = eventFd_ >= 0 ? g_source_add_unix_fd(source_, eventFd_, G_IO_IN) : nullptr;
    // A handler run from this source may open a modal loop, which waits on
    // this same source.
    g_source_set_can_recurse(source_, TRUE);
    g_source_set_name(source_, "qor-ui-core");
    g_source_attach(source_, nullptr);
    int fd = eventFd_;
    messages_.setLoopHooks(
        [fd] {
            uint64_t one = 1;
            // EAGAIN means the counter is already set: the loop wakes anyway.
            if (fd >= 0 && write(fd, &one, sizeof one) < 0 && errno != EAGAIN)
                std::fprintf(stderr, "ui: wake write failed: %d\n", errno);
        },
        [this](int) {
            // The source's prepare already times the next timer or frame.
            int saved = coreWaitDepth_;
            coreWaitDepth_ = g_main_depth() + 1;
            g_main_context_iteration(nullptr, TRUE);
            coreWaitDepth_ = saved;
        });
}

GtkHost::~GtkHost() {
    messages_.setLoopHooks({}, {});
    closeDropDown();
    if (source_) {
        g_source_destroy(source_);
        g_source_unref(source_);
    }
    if (eventFd_ >= 0) close(eventFd_);
    for (auto& [w, n] : windows_) {
        g_object_unref(n->im);
        gtk_widget_destroy(n->widget);
        g_object_unref(n->widget);
    }
    dropItem();
    alive_.reset();
    if (tray_) g_object_unref(G_OBJECT(tray_));
}

int GtkHost::msUntilDue() const {
    int ms = messages_.msUntilWork();
    for (const auto& [w, n] : windows_) {
        if (w->timelineCount() == 0) continue;
        long long left = kFrameMs - (g_get_monotonic_time() - lastFrameUs_) / 1000;
        int frame = static_cast<int>(std::clamp(left, 0LL, static_cast<long long>(kFrameMs)));
        ms = ms < 0 ? frame : std::min(ms, frame);
        break;
    }
    return ms;
}

void GtkHost::dispatchCore() {
    if (eventFd_ >= 0) {
        uint64_t count = 0;
        if (read(eventFd_, &count, sizeof count) < 0 && errno != EAGAIN)
            std::fprintf(stderr, "ui: wake read failed: %d\n", errno);
    }
    // Inside the core's own wait the core dispatches; here only GTK's loop
    // (gtk_main, a popup menu's loop, a test's iterations) is running.
    if (g_main_depth() != coreWaitDepth_) messages_.pumpUntilIdle(kUnitsPerDispatch);
    if (g_get_monotonic_time() - lastFrameUs_ >= kFrameMs * 1000LL) runFrames();
}

void GtkHost::runFrames() {
    lastFrameUs_ = g_get_monotonic_time();
    std::vector<Hwnd> handles;
    for (auto& [w, n] : windows_)
        handles.push_back(n->hwnd);
    // A frame handler may destroy windows: each is looked up again.
    for (Hwnd h : handles) {
        for (auto& [w, n] : windows_)
            if (n->hwnd == h && w->timelineCount() > 0) {
                n->window->onFrame();
                break;
            }
    }
}

GtkHost::Native* GtkHost::nativeOf(const HostWindow& w) const {
    auto it = windows_.find(&w);
    return it == windows_.end() ? nullptr : it->second.get();
}

}  // namespace qor::ui
