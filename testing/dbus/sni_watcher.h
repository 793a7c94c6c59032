#pragma once
// A stand-in StatusNotifierWatcher (the panel's side of the tray) on a bus of
// the test: owns the watcher's name, records the items that register, and
// calls them and reads their properties as a panel would. Served on a
// thread of its own; every call waits at most 3 s (scaled,
// testing/support/timing.h).

#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/fakes/call_log.h"

namespace qor::testing {

class StandInWatcher {
public:
    explicit StandInWatcher(const std::string& address);
    ~StandInWatcher();
    StandInWatcher(const StandInWatcher&) = delete;
    StandInWatcher& operator=(const StandInWatcher&) = delete;
    bool ok() const { return ok_; }

    struct Item {
        std::string sender;   // the registering connection's unique name
        std::string service;  // the bus name to call
        std::string path;     // the item's object
    };
    CallLog<Item> items;

    struct Pixmap {
        int width = 0, height = 0;
        std::vector<uint8_t> argb;
    };
    // On the item registered last. A call's error text, "" when it worked.
    std::string call(const std::string& method, int x, int y);
    std::string stringProperty(const std::string& name);
    std::string objectProperty(const std::string& name);
    bool boolProperty(const std::string& name);
    std::vector<Pixmap> pixmapProperty(const std::string& name);
    // ToolTip: its title (the second string after the pixmaps is its text).
    std::string toolTipTitle();

private:
    static int onRegisterItem(sd_bus_message* m, void* user, sd_bus_error*);
    static int onRegisterHost(sd_bus_message* m, void* user, sd_bus_error*);
    static int getProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                           void* user, sd_bus_error*);
    void serve();
    sd_bus_message* getRaw(const std::string& name, const char* type);

    sd_bus* bus_ = nullptr;
    bool ok_ = false;
    std::mutex m_;  // every use of bus_
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace qor::testing
