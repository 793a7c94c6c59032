/*
 * Takes the status notifier watcher's name on a bus, records the items that register, and lets a
 * test call methods and read properties of the latest one. One sd-bus connection serves both
 * directions: a thread answers incoming requests, while the test's own calls go out from the
 * calling thread. m_ keeps the two from using the connection at once. The constructor sets ok_ and
 * starts the thread only after each set-up step has succeeded.
 */
#include "testing/dbus/sni_watcher.h"

#include <poll.h>

#include <chrono>
#include <cstring>

#include "testing/support/timing.h"

namespace qor::testing {
namespace {
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
}  // namespace

StandInWatcher::StandInWatcher(const std::string& address) {
    if (sd_bus_new(&bus_) < 0) {
        bus_ = nullptr;
        return;
    }
    // As a bus client the connection introduces itself to the daemon first, without which it could
    // not own a name.
    if (sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
        sd_bus_start(bus_) < 0)
        return;
    // A call's bound: 3 s, scaled.
    const auto callTimeout = support::scaled(std::chrono::seconds(3));
    // sd-bus takes microseconds, hence the factor: 3000 ms become 3000000.
    sd_bus_set_method_call_timeout(bus_, static_cast<uint64_t>(callTimeout.count()) * 1000);
    // Static because sd-bus keeps pointing at the table instead of copying it. The `this` given at
    // registration comes back to the handlers as `user`.
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", onRegisterItem, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", onRegisterHost, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", getProperty, 0, 0),
        SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", getProperty, 0, 0),
        SD_BUS_PROPERTY("ProtocolVersion", "i", getProperty, 0, 0),
        SD_BUS_SIGNAL("StatusNotifierItemRegistered", "s", 0),
        SD_BUS_SIGNAL("StatusNotifierItemUnregistered", "s", 0),
        SD_BUS_SIGNAL("StatusNotifierHostRegistered", "", 0),
        SD_BUS_VTABLE_END,
    };
    if (sd_bus_add_object_vtable(bus_, nullptr, "/StatusNotifierWatcher", kWatcher, vtable, this) < 0) return;
    // The object stands before the name is taken: an item that sees the
    // name appear finds the watcher there.
    if (sd_bus_request_name(bus_, kWatcher, 0) < 0) return;
    // With no flags the name request fails if another connection already owns the name, so ok_
    // also means this is the bus's only watcher.
    ok_ = true;
    thread_ = std::thread([this] { serve(); });
}

StandInWatcher::~StandInWatcher() {
    // The thread must have ended before the connection it uses is closed. After a failed set-up
    // there is no thread to join.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (bus_) sd_bus_flush_close_unref(bus_);
}

int StandInWatcher::onRegisterItem(sd_bus_message* m, void* user, sd_bus_error*) {
    auto* self = static_cast<StandInWatcher*>(user);
    const char* arg = nullptr;
    // The text belongs to the message, so it is copied into the item below.
    int r = sd_bus_message_read(m, "s", &arg);
    if (r < 0) return r;
    Item item;
    item.sender = sd_bus_message_get_sender(m);
    // An item names its bus name, or its object path on the sender.
    if (arg[0] == '/') {
        item.service = item.sender;
        item.path = arg;
    } else {
        item.service = arg;
        item.path = "/StatusNotifierItem";
    }
    // Answered before it is recorded, so whoever finds the item in the list knows that its
    // registration has already been replied to.
    r = sd_bus_reply_method_return(m, "");
    self->items.add(item);
    return r;
}

int StandInWatcher::onRegisterHost(sd_bus_message* m, void*, sd_bus_error*) {
    // Hosts are accepted but not recorded; the property below reports one as present in any case.
    return sd_bus_reply_method_return(m, "");
}

int StandInWatcher::getProperty(sd_bus*, const char*, const char*, const char* property,
                                sd_bus_message* reply, void* user, sd_bus_error*) {
    auto* self = static_cast<StandInWatcher*>(user);
    if (std::strcmp(property, "IsStatusNotifierHostRegistered") == 0)
        return sd_bus_message_append(reply, "b", 1);
    if (std::strcmp(property, "ProtocolVersion") == 0) return sd_bus_message_append(reply, "i", 0);
    // r carries the first error through the remaining steps, which are then skipped. An entry is
    // the service directly followed by the path, such as ":1.7/StatusNotifierItem".
    int r = sd_bus_message_open_container(reply, 'a', "s");
    for (const Item& i : self->items.calls())
        if (r >= 0) r = sd_bus_message_append(reply, "s", (i.service + i.path).c_str());
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
}

void StandInWatcher::serve() {
    while (!stop_) {
        pollfd p{};
        {
            // Released before the poll, so that a test's call can get at the connection in
            // between.
            std::lock_guard lock(m_);
            // Emptied before polling: messages sd-bus has already read into its queue, for
            // instance while call() awaited a reply, no longer make the descriptor readable.
            while (sd_bus_process(bus_, nullptr) > 0) {}
            p.fd = sd_bus_get_fd(bus_);
            p.events = static_cast<short>(sd_bus_get_events(bus_));
        }
        // A lost connection has no descriptor, and the thread ends.
        if (p.fd < 0) return;
        // The tick bounds how long a stop waits.
        ::poll(&p, 1, 20);
    }
}

// Returns "" on success, otherwise the reason. The two numbers are sent as "ii", so the method
// must take exactly two 32-bit integers.
std::string StandInWatcher::call(const std::string& method, int x, int y) {
    const auto all = items.calls();
    if (all.empty()) return "no item";
    std::lock_guard lock(m_);
    sd_bus_error e = SD_BUS_ERROR_NULL;
    // Blocks with m_ held until the reply or the timeout; registrations arriving meanwhile are
    // handled afterwards.
    int r = sd_bus_call_method(bus_, all.back().service.c_str(), all.back().path.c_str(), kItemInterface,
                               method.c_str(), &e, nullptr, "ii", x, y);
    std::string out = r < 0 ? (e.message ? e.message : std::strerror(-r)) : "";
    sd_bus_error_free(&e);
    return out;
}

// The property's value, ready to be read (the caller unrefs it); null on error.
sd_bus_message* StandInWatcher::getRaw(const std::string& name, const char* type) {
    const auto all = items.calls();
    if (all.empty()) return nullptr;
    std::lock_guard lock(m_);
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // The type must match the property's signature, otherwise the read fails and the caller gets
    // null.
    int r = sd_bus_get_property(bus_, all.back().service.c_str(), all.back().path.c_str(), kItemInterface,
                                name.c_str(), &e, &reply, type);
    sd_bus_error_free(&e);
    // sd-bus hands it back inside the variant already.
    return r < 0 ? nullptr : reply;
}

std::string StandInWatcher::stringProperty(const std::string& name) {
    sd_bus_message* m = getRaw(name, "s");
    const char* s = nullptr;
    // s points into the message, so it is copied before the unref, which accepts null.
    std::string out = m && sd_bus_message_read(m, "s", &s) >= 0 ? s : "(none)";
    sd_bus_message_unref(m);
    return out;
}

std::string StandInWatcher::objectProperty(const std::string& name) {
    sd_bus_message* m = getRaw(name, "o");
    const char* s = nullptr;
    std::string out = m && sd_bus_message_read(m, "o", &s) >= 0 ? s : "(none)";
    sd_bus_message_unref(m);
    return out;
}

bool StandInWatcher::boolProperty(const std::string& name) {
    sd_bus_message* m = getRaw(name, "b");
    // sd-bus stores a D-Bus boolean as an int, so a C++ bool would be too small here. A property
    // that cannot be read comes out as false.
    int b = 0;
    if (m) sd_bus_message_read(m, "b", &b);
    sd_bus_message_unref(m);
    return b != 0;
}

namespace {
// Reads the array at the message's current position and steps past it, so it works for a whole
// property and for the array inside a tooltip. A null message or another type gives an empty list.
std::vector<StandInWatcher::Pixmap> readPixmaps(sd_bus_message* m) {
    std::vector<StandInWatcher::Pixmap> out;
    if (!m || sd_bus_message_enter_container(m, 'a', "(iiay)") < 0) return out;
    while (sd_bus_message_enter_container(m, 'r', "iiay") > 0) {
        StandInWatcher::Pixmap p;
        const void* data = nullptr;
        size_t size = 0;
        if (sd_bus_message_read(m, "ii", &p.width, &p.height) < 0 ||
            sd_bus_message_read_array(m, 'y', &data, &size) < 0)
            break;
        const auto* bytes = static_cast<const uint8_t*>(data);
        // The bytes lie inside the message and are copied, so the result outlives it.
        p.argb.assign(bytes, bytes + size);
        out.push_back(std::move(p));
        sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    return out;
}
}  // namespace

std::vector<StandInWatcher::Pixmap> StandInWatcher::pixmapProperty(const std::string& name) {
    sd_bus_message* m = getRaw(name, "a(iiay)");
    auto out = readPixmaps(m);
    sd_bus_message_unref(m);
    return out;
}

std::string StandInWatcher::toolTipTitle() {
    sd_bus_message* m = getRaw("ToolTip", "(sa(iiay)ss)");
    std::string out = "(none)";
    const char *icon = nullptr, *title = nullptr, *text = nullptr;
    if (m && sd_bus_message_enter_container(m, 'r', "sa(iiay)ss") >= 0 &&
        sd_bus_message_read(m, "s", &icon) >= 0) {
        // The pictures are not wanted, but the array must be read to reach the two strings behind
        // it.
        readPixmaps(m);
        if (sd_bus_message_read(m, "ss", &title, &text) >= 0) out = title;
    }
    sd_bus_message_unref(m);
    return out;
}

}  // namespace qor::testing
