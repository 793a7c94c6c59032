// Leaks one block of our own from a GLib callback and ends normally, so that
// LeakSanitizer's check at exit has something of ours to report:
//   qor_leak_probe idle    from an idle callback of a GLib main loop
//   qor_leak_probe signal  from a GObject signal handler
// The block's size (kLeakBytes in the test) tells it from anything else.

#include <glib-object.h>
#include <glib.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kLeakBytes = 4093;

// Kept in a volatile slot and then dropped: the block is unreachable once the
// callback returns, as a handler's forgotten allocation is.
char* volatile lastBlock = nullptr;

void leakOneBlock() {
    lastBlock = new char[kLeakBytes];
    std::memset(lastBlock, 0x5a, kLeakBytes);
    lastBlock = nullptr;
}

gboolean leakInIdleCallback(gpointer loop) {
    leakOneBlock();
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

void leakInSignalHandler(GObject*, GParamSpec*, gpointer) {
    leakOneBlock();
}

}  // namespace

int main(int argc, char** argv) {
    const char* how = argc > 1 ? argv[1] : "";
    if (std::strcmp(how, "idle") == 0) {
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        g_idle_add(leakInIdleCallback, loop);
        g_main_loop_run(loop);
        g_main_loop_unref(loop);
    } else if (std::strcmp(how, "signal") == 0) {
        // Any GObject signal goes through GObject's closure marshalling;
        // "notify" of a plain object's property is the simplest at hand.
        GObject* object = G_OBJECT(g_object_new(G_TYPE_BINDING_GROUP, nullptr));
        g_signal_connect(object, "notify::source", G_CALLBACK(leakInSignalHandler), nullptr);
        g_object_notify(object, "source");
        g_object_unref(object);
    } else {
        std::fprintf(stderr, "usage: %s idle|signal\n", argv[0]);
        return 2;
    }
    return 0;
}
