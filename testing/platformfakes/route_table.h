#pragma once
// A forward table that records every call and answers from a scripted table,
// in place of the kernel's routes.

#include <functional>
#include <mutex>
#include <vector>

#include "platform/netlink/route.h"
#include "testing/fakes/call_log.h"

namespace qor::testing {

using platform::netlink::ForwardRow;
using platform::netlink::IRouteTable;

class RecordingRouteTable : public IRouteTable {
public:
    struct Call {
        enum Kind { Get, Create, Delete } kind;
        ForwardRow row;
        bool operator==(const Call&) const = default;
    };

    std::vector<ForwardRow> table;
    // Decides the status of each create; default: add to the table, or
    // kRouteAlreadyExists when an equal destination/mask/hop/index is there.
    std::function<uint32_t(const ForwardRow&)> onCreate;
    std::function<uint32_t(const ForwardRow&)> onDelete;

    uint32_t getForwardTable(ForwardRow* rows, size_t* count, bool sorted) override;
    uint32_t createForwardEntry(const ForwardRow& row) override;
    uint32_t deleteForwardEntry(const ForwardRow& row) override;

    std::vector<Call> calls() const;

private:
    mutable std::mutex mutex_;
    CallLog<Call> calls_;
};

}  // namespace qor::testing
