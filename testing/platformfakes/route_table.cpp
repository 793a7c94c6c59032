/*
 * Serves route reads, creates and deletes from a vector the test fills, logging each call before
 * it is answered. Reads work on a copy taken under the mutex; creates and deletes change the
 * vector itself unless a callback is set to decide instead.
 */
#include "testing/platformfakes/route_table.h"

#include <arpa/inet.h>

#include <algorithm>
#include <tuple>

namespace qor::testing {
namespace {

bool rowLess(const ForwardRow& a, const ForwardRow& b) {
    auto key = [](const ForwardRow& r) {
        return std::tuple(ntohl(r.dest), ntohl(r.mask), r.metric1, r.ifIndex, ntohl(r.nextHop));
    };
    return key(a) < key(b);
}

uint32_t copyOut(const std::vector<ForwardRow>& all, ForwardRow* rows, size_t* count) {
    if (!count) return platform::netlink::kRouteBadArguments;
    // Callers ask twice: with null rows or too little room nothing is copied and count becomes the
    // size needed. For 3 routes and room for 2, count comes back as 3.
    if (!rows || *count < all.size()) {
        *count = all.size();
        return platform::netlink::kRouteBufferTooSmall;
    }
    std::copy(all.begin(), all.end(), rows);
    *count = all.size();
    return platform::netlink::kRouteOk;
}

}  // namespace

uint32_t RecordingRouteTable::getForwardTable(ForwardRow* rows, size_t* count, bool sorted) {
    std::vector<ForwardRow> all;
    {
        std::lock_guard lock(mutex_);
        calls_.add({Call::Get, {}});
        all = table;
    }
    // Stable, so rows with equal keys keep their table order.
    if (sorted) std::stable_sort(all.begin(), all.end(), rowLess);
    return copyOut(all, rows, count);
}

uint32_t RecordingRouteTable::createForwardEntry(const ForwardRow& row) {
    std::lock_guard lock(mutex_);
    calls_.add({Call::Create, row});
    // A callback replaces the default handling, so the row is not added here. It runs with mutex_
    // held and must not call the get, create or delete methods of this object.
    if (onCreate) return onCreate(row);
    for (auto& r : table)
        if (r.dest == row.dest && r.mask == row.mask && r.nextHop == row.nextHop && r.ifIndex == row.ifIndex)
            return platform::netlink::kRouteAlreadyExists;
    table.push_back(row);
    return platform::netlink::kRouteOk;
}

uint32_t RecordingRouteTable::deleteForwardEntry(const ForwardRow& row) {
    std::lock_guard lock(mutex_);
    calls_.add({Call::Delete, row});
    if (onDelete) return onDelete(row);
    // Only the first match is removed. With proto 0 the metric is not compared, so of two rows
    // that differ in metric alone the earlier one goes.
    for (auto it = table.begin(); it != table.end(); ++it) {
        // A row with a protocol names one route, its metric included.
        if (it->dest == row.dest && it->mask == row.mask && it->nextHop == row.nextHop &&
            it->ifIndex == row.ifIndex && (row.proto == 0 || it->metric1 == row.metric1)) {
            table.erase(it);
            return platform::netlink::kRouteOk;
        }
    }
    return platform::netlink::kRouteNotFound;
}

std::vector<RecordingRouteTable::Call> RecordingRouteTable::calls() const {
    return calls_.calls();
}

}  // namespace qor::testing
