#pragma once
// A StatusNotifierItem of this process on the session bus: an icon, a
// title, a tool tip and a status that a panel (the watcher's host) shows,
// and the clicks it reports back.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qor::platform::statusitem {

// One picture of the icon: width x height pixels, each four bytes A, R, G, B
// (the byte order on the bus).
struct Pixmap {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> argb;
};

struct ItemState {
    std::string id;      // the application's id ("Id")
    std::string title;   // "Title", also the tool tip's title
    bool active = true;  // "Status": Active, or Passive (the panel may hide it)
    std::vector<Pixmap> icon;
};

enum class ItemEventKind {
    Activate,           // primary click
    SecondaryActivate,  // middle click
    ContextMenu,        // right click
    Shown,              // a watcher has the item (again)
    NotShown,           // the watcher went
};

struct ItemEvent {
    ItemEventKind kind;
    int x = 0, y = 0;  // the clicks' screen position, as the panel gives it
};

using ItemCallback = std::function<void(const ItemEvent&)>;

class IStatusItem {
public:
    virtual ~IStatusItem() = default;
    // Puts the item on the bus and registers it with the watcher; true
    // when a watcher took it. False with lastError() set when there is no
    // session bus or no watcher (nothing is left on the bus then).
    virtual bool start(const ItemState& state, ItemCallback callback) = 0;
    // New state; the panel is told what changed.
    virtual void update(const ItemState& state) = 0;
    // Takes the item off the bus; no callback runs once it has returned.
    // Must not be called from the callback.
    virtual void stop() = 0;
    virtual std::string lastError() const = 0;
};

// sd-bus on a connection and thread of its own; the item's object is
// "/StatusNotifierItem" under the name "org.kde.StatusNotifierItem-PID-N".
class SdBusStatusItem : public IStatusItem {
public:
    SdBusStatusItem();
    ~SdBusStatusItem() override;
    SdBusStatusItem(const SdBusStatusItem&) = delete;
    SdBusStatusItem& operator=(const SdBusStatusItem&) = delete;

    bool start(const ItemState& state, ItemCallback callback) override;
    void update(const ItemState& state) override;
    void stop() override;
    std::string lastError() const override;
    // The bus name the item is served under ("" when stopped).
    std::string busName() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qor::platform::statusitem
