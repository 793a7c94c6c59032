/*
 * Puts a status icon on the user's session bus as a StatusNotifierItem and turns a panel's clicks
 * into callback events. start() connects, exports the object and registers with the watcher on the
 * caller's thread, then leaves the bus to one thread that runs Impl::run(). After that, update()
 * and stop() reach this thread through the mutex-guarded state, the changed flag and a byte on the
 * wake pipe. The callback runs on the bus thread, so stop(), which joins that thread, has to come
 * from another one.
 */
#include "platform/statusitem/statusitem.h"

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace qor::platform::statusitem {
namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
// A panel that hangs must not hold up the window thread for long.
constexpr uint64_t kCallTimeoutUs = 1000 * 1000;

// Counts the items of this process, so that two of them never ask for the same bus name; a start
// that fails after taking a number uses it up.
std::atomic<int> g_itemSerial{0};

// Writes one a(iiay) value and returns the first negative sd-bus result. An empty list still gives
// a valid empty array, which the overlay, attention and tooltip pictures rely on.
int appendPixmaps(sd_bus_message* m, const std::vector<Pixmap>& pixmaps) {
    int r = sd_bus_message_open_container(m, 'a', "(iiay)");
    for (const Pixmap& p : pixmaps) {
        if (r < 0) return r;
        // The signs are tested before the casts, as a negative side would become a huge size_t. A
        // 22x22 picture needs exactly 1936 bytes; one that does not fit is skipped before its
        // struct is opened, so the message stays well formed.
        if (p.width <= 0 || p.height <= 0 ||
            p.argb.size() != static_cast<size_t>(p.width) * static_cast<size_t>(p.height) * 4)
            continue;
        r = sd_bus_message_open_container(m, 'r', "iiay");
        if (r >= 0) r = sd_bus_message_append(m, "ii", p.width, p.height);
        if (r >= 0) r = sd_bus_message_append_array(m, 'y', p.argb.data(), p.argb.size());
        if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

// The monotonic clock in microseconds, the same base as the absolute deadline from
// sd_bus_get_timeout, so the two can be subtracted.
uint64_t nowUs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

}  // namespace

struct SdBusStatusItem::Impl {
    // Held for copies and assignments, never across a bus call or the callback; a callback may
    // therefore call update() or lastError().
    mutable std::mutex m;  // state, error, name
    ItemState state;
    std::string error;
    std::string name;
    // Set before the bus thread starts and cleared after it is joined, so that thread calls it
    // without the lock.
    ItemCallback callback;
    sd_bus* bus = nullptr;
    sd_bus_slot* object = nullptr;
    sd_bus_slot* watch = nullptr;
    int wake[2] = {-1, -1};
    // Several updates before the bus thread comes round merge into one announcement.
    std::atomic<bool> changed{false};
    std::thread thread;
    bool started = false;

    ItemState snapshot() const {
        std::lock_guard lock(m);
        return state;
    }

    // The one getter behind every property of the vtable. It answers from a copy of the state, so
    // update() is not held up while a reply is built. Each branch must append exactly the type the
    // vtable declares; the empty string at the end fits because the names that reach it are all of
    // type "s".
    static int getProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                           void* user, sd_bus_error*) {
        const ItemState s = static_cast<Impl*>(user)->snapshot();
        const std::string p = property;
        if (p == "Category") return sd_bus_message_append(reply, "s", "ApplicationStatus");
        if (p == "Id") return sd_bus_message_append(reply, "s", s.id.c_str());
        if (p == "Title") return sd_bus_message_append(reply, "s", s.title.c_str());
        if (p == "Status") return sd_bus_message_append(reply, "s", s.active ? "Active" : "Passive");
        if (p == "WindowId") return sd_bus_message_append(reply, "i", 0);
        if (p == "IconPixmap") return appendPixmaps(reply, s.icon);
        if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return appendPixmaps(reply, {});
        if (p == "ItemIsMenu") return sd_bus_message_append(reply, "b", 0);
        // No menu of its own: a panel asks for one with ContextMenu.
        if (p == "Menu") return sd_bus_message_append(reply, "o", "/NO_DBUSMENU");
        if (p == "ToolTip") {
            // The four fields are icon name, pictures, title and text; the first two stay empty
            // and the item's title serves as the tooltip's.
            int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
            if (r >= 0) r = sd_bus_message_append(reply, "s", "");
            if (r >= 0) r = appendPixmaps(reply, {});
            if (r >= 0) r = sd_bus_message_append(reply, "ss", s.title.c_str(), "");
            if (r >= 0) r = sd_bus_message_close_container(reply);
            return r;
        }
        // IconName, IconThemePath, OverlayIconName, AttentionIconName,
        // AttentionMovieName: the picture is the pixmap.
        return sd_bus_message_append(reply, "s", "");
    }

    static int onClick(sd_bus_message* msg, void* user, sd_bus_error*) {
        auto* self = static_cast<Impl*>(user);
        int x = 0, y = 0;
        int r = sd_bus_message_read(msg, "ii", &x, &y);
        if (r < 0) return r;
        const std::string member = sd_bus_message_get_member(msg);
        const ItemEventKind kind = member == "Activate"            ? ItemEventKind::Activate
                                   : member == "SecondaryActivate" ? ItemEventKind::SecondaryActivate
                                                                   : ItemEventKind::ContextMenu;
        // Answered before the callback runs, so the panel's call does not wait for what the
        // program does with the click.
        r = sd_bus_reply_method_return(msg, "");
        self->callback(ItemEvent{kind, x, y});
        return r;
    }

    // Scrolling has no event here; the method exists so that a panel gets an empty reply and not
    // an unknown-method error.
    static int onScroll(sd_bus_message* msg, void*, sd_bus_error*) {
        return sd_bus_reply_method_return(msg, "");
    }

    // Receives the outcome of the registration that onWatcherOwner sends. A call that times out
    // arrives here as a method error too, and so counts as NotShown.
    static int onRegistered(sd_bus_message* reply, void* user, sd_bus_error*) {
        auto* self = static_cast<Impl*>(user);
        const bool ok = !sd_bus_message_is_method_error(reply, nullptr);
        self->setError(ok ? "" : "the StatusNotifierWatcher refused the item");
        self->callback(ItemEvent{ok ? ItemEventKind::Shown : ItemEventKind::NotShown});
        return 0;
    }

    // A watcher came (a panel started or restarted) or went.
    static int onWatcherOwner(sd_bus_message* msg, void* user, sd_bus_error*) {
        auto* self = static_cast<Impl*>(user);
        const char *name = nullptr, *from = nullptr, *to = nullptr;
        // The match in start() lets through owner changes of every bus name, so the others are
        // dropped here.
        if (sd_bus_message_read(msg, "sss", &name, &from, &to) < 0 || std::strcmp(name, kWatcher) != 0)
            return 0;
        if (to && *to) {
            // Asynchronous, because the watcher or panel may read the item's properties while it
            // handles the registration, and this same thread has to answer them.
            sd_bus_call_method_async(self->bus, nullptr, kWatcher, kWatcherPath, kWatcher,
                                     "RegisterStatusNotifierItem", onRegistered, self, "s",
                                     self->busName().c_str());
        } else {
            self->setError("no StatusNotifierWatcher on the session bus");
            self->callback(ItemEvent{ItemEventKind::NotShown});
        }
        return 0;
    }

    void setError(const std::string& e) {
        std::lock_guard lock(m);
        error = e;
    }
    std::string busName() const {
        std::lock_guard lock(m);
        return name;
    }

    static const sd_bus_vtable* vtable() {
        // Static because sd-bus keeps a pointer to the table, which must outlive the object slot.
        // Id is declared constant, so a panel may cache it and a state given to update() should
        // keep the same id.
        static const sd_bus_vtable v[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_PROPERTY("Category", "s", getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("Id", "s", getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("Title", "s", getProperty, 0, 0),
            SD_BUS_PROPERTY("Status", "s", getProperty, 0, 0),
            SD_BUS_PROPERTY("WindowId", "i", getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("IconName", "s", getProperty, 0, 0),
            SD_BUS_PROPERTY("IconThemePath", "s", getProperty, 0, 0),
            SD_BUS_PROPERTY("IconPixmap", "a(iiay)", getProperty, 0, 0),
            SD_BUS_PROPERTY("OverlayIconName", "s", getProperty, 0, 0),
            SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", getProperty, 0, 0),
            SD_BUS_PROPERTY("AttentionIconName", "s", getProperty, 0, 0),
            SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", getProperty, 0, 0),
            SD_BUS_PROPERTY("AttentionMovieName", "s", getProperty, 0, 0),
            SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", getProperty, 0, 0),
            SD_BUS_PROPERTY("ItemIsMenu", "b", getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("Menu", "o", getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_METHOD("Activate", "ii", "", onClick, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("SecondaryActivate", "ii", "", onClick, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("ContextMenu", "ii", "", onClick, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("Scroll", "is", "", onScroll, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_SIGNAL("NewTitle", "", 0),
            SD_BUS_SIGNAL("NewIcon", "", 0),
            SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
            SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
            SD_BUS_SIGNAL("NewToolTip", "", 0),
            SD_BUS_SIGNAL("NewStatus", "s", 0),
            SD_BUS_VTABLE_END,
        };
        return v;
    }

    // Must run while no bus thread exists: before it starts or after the join. The slots go before
    // the bus they belong to, and each handle is reset, so a half-finished start() can be undone
    // and a second call does nothing.
    void close() {
        if (watch) watch = sd_bus_slot_unref(watch);
        if (object) object = sd_bus_slot_unref(object);
        if (bus) bus = sd_bus_flush_close_unref(bus);
        for (int& fd : wake) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
        std::lock_guard lock(m);
        name.clear();
    }

    // Bus thread: the panel is told that the item changed.
    void announce() {
        const ItemState s = snapshot();
        // These three signals carry no value: the panel reads the properties again through
        // getProperty. All are sent whichever field changed, while NewStatus brings its new value
        // along.
        for (const char* signal : {"NewTitle", "NewIcon", "NewToolTip"})
            sd_bus_emit_signal(bus, kItemPath, kItemInterface, signal, "");
        sd_bus_emit_signal(bus, kItemPath, kItemInterface, "NewStatus", "s", s.active ? "Active" : "Passive");
    }

    // Each round waits for the pipe or the bus, takes the wake bytes, announces a change, then
    // lets sd-bus dispatch to the handlers above. When the bus is lost it reports NotShown once
    // and idles on the pipe.
    void run() {
        for (;;) {
            pollfd fds[2] = {{wake[0], POLLIN, 0}, {sd_bus_get_fd(bus), 0, 0}};
            const int events = sd_bus_get_events(bus);
            if (fds[1].fd < 0 || events < 0) {
                setError("the session bus went");
                callback(ItemEvent{ItemEventKind::NotShown});
                // Only the stop is left to wait for.
                while (::poll(fds, 1, -1) < 0 && errno == EINTR) {}
                return;
            }
            fds[1].events = static_cast<short>(events);
            int timeoutMs = -1;
            uint64_t until = 0;
            if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
                const uint64_t now = nowUs();
                // Rounded up, so 1500 us left waits 2 ms; rounding down would turn the last
                // fraction into 0 and spin. The cap of 60000 ms keeps the cast within int, and the
                // loop simply comes round again.
                timeoutMs = until <= now
                                ? 0
                                : static_cast<int>(std::min<uint64_t>((until - now + 999) / 1000, 60000));
            }
            if (::poll(fds, 2, timeoutMs) < 0 && errno != EINTR) return;
            if (fds[0].revents) {
                char buf[16];
                bool quit = false;
                ssize_t n;
                // Drains the non-blocking pipe until it is empty. One read may bring "uuq", so the
                // whole buffer is searched, not just its first byte.
                while ((n = ::read(wake[0], buf, sizeof buf)) > 0)
                    quit = quit || std::memchr(buf, 'q', static_cast<size_t>(n)) != nullptr;
                if (quit) return;
            }
            // The flag is cleared before announce() copies the state: an update landing in between
            // sets it again and gets its own round.
            if (changed.exchange(false)) announce();
            // Bounded: what is left waits for the next round.
            int r = 0;
            // The limit of 64 lets a flood of messages not keep the loop from seeing a 'q' on the
            // pipe.
            for (int i = 0; i < 64 && (r = sd_bus_process(bus, nullptr)) > 0; ++i) {}
            if (r < 0) {
                setError("the session bus went");
                callback(ItemEvent{ItemEventKind::NotShown});
                while (::poll(fds, 1, -1) < 0 && errno == EINTR) {}
                return;
            }
        }
    }
};

SdBusStatusItem::SdBusStatusItem() : impl_(std::make_unique<Impl>()) {}

// The bus thread holds a reference to Impl, so it has to be joined before impl_ is destroyed.
SdBusStatusItem::~SdBusStatusItem() {
    stop();
}

// Returns false without touching anything when already started or given no callback. Any later
// failure is undone by fail, so start() may be tried again. The first registration is reported by
// the return value, not by a Shown event.
bool SdBusStatusItem::start(const ItemState& state, ItemCallback callback) {
    Impl& d = *impl_;
    if (d.started || !callback) return false;
    d.callback = std::move(callback);
    {
        std::lock_guard lock(d.m);
        d.state = state;
    }
    const auto fail = [&d](const std::string& why) {
        // close() comes first, the reason after it, for lastError() to return.
        d.close();
        d.setError(why);
        d.callback = nullptr;
        return false;
    };
    // sd-bus only connects to a bus that is there; it never starts one.
    int r = sd_bus_open_user(&d.bus);
    if (r < 0) {
        d.bus = nullptr;
        return fail(std::string("no session bus (") + std::strerror(-r) + ")");
    }
    // Bounds both the blocking registration below and the later asynchronous ones.
    sd_bus_set_method_call_timeout(d.bus, kCallTimeoutUs);
    // With process id 4242 the first item is org.kde.StatusNotifierItem-4242-1.
    const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
                             std::to_string(g_itemSerial.fetch_add(1) + 1);
    r = sd_bus_request_name(d.bus, name.c_str(), 0);
    // The object and the match stand before the registration: a panel may ask for properties at
    // once, and a watcher that goes right afterwards must not be missed.
    if (r >= 0) r = sd_bus_add_object_vtable(d.bus, &d.object, kItemPath, kItemInterface, Impl::vtable(), &d);
    if (r >= 0)
        r = sd_bus_match_signal(d.bus, &d.watch, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "NameOwnerChanged", Impl::onWatcherOwner, &d);
    if (r < 0) return fail(std::string("the item cannot be served (") + std::strerror(-r) + ")");
    {
        std::lock_guard lock(d.m);
        d.name = name;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    r = sd_bus_call_method(d.bus, kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem", &error,
                           nullptr, "s", name.c_str());
    const bool noWatcher = r < 0 && sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN);
    // Copied now, since sd_bus_error_free releases the message.
    const std::string why = r < 0 ? (error.message ? error.message : std::strerror(-r)) : "";
    sd_bus_error_free(&error);
    if (noWatcher) return fail("no StatusNotifierWatcher on the session bus");
    if (r < 0) return fail("the StatusNotifierWatcher refused the item (" + why + ")");
    // Non-blocking at both ends: run() can drain it to the end, and update() never stalls its
    // caller.
    if (::pipe2(d.wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail("no pipe for the item's thread");
    d.setError("");
    d.started = true;
    d.thread = std::thread([&d] { d.run(); });
    return true;
}

// Before start() this just stores the state, which start() then replaces with its own.
void SdBusStatusItem::update(const ItemState& state) {
    Impl& d = *impl_;
    {
        std::lock_guard lock(d.m);
        d.state = state;
    }
    if (!d.started) return;
    // State first, then flag, then byte; in another order the thread could wake and announce the
    // old state, or find nothing to announce. If the pipe is full the write may fail, as the bytes
    // already there wake the thread.
    d.changed = true;
    const char b = 'u';
    [[maybe_unused]] ssize_t n = ::write(d.wake[1], &b, 1);
}

void SdBusStatusItem::stop() {
    Impl& d = *impl_;
    if (!d.started) return;
    const char b = 'q';
    [[maybe_unused]] ssize_t n = ::write(d.wake[1], &b, 1);
    // The thread uses the bus and the pipe until it ends, so closing them has to wait for the
    // join.
    if (d.thread.joinable()) d.thread.join();
    d.close();
    d.callback = nullptr;
    d.started = false;
}

// Empty after a successful start; the bus thread sets it later if the watcher or the bus goes, and
// stop() leaves it standing.
std::string SdBusStatusItem::lastError() const {
    std::lock_guard lock(impl_->m);
    return impl_->error;
}

// Empty unless the item is started, since close() clears the name.
std::string SdBusStatusItem::busName() const {
    return impl_->busName();
}

}  // namespace qor::platform::statusitem
