// Lookups over adapter chains built in memory, and index lookups by GUID.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/tunproxy/road/adapter_info.h"
#include "common/tunproxy/base/error.h"
#include "common/tunproxy/road/tap.h"
#include "platform/adapters/adapters.h"
#include "support_logdir.h"

using namespace tunproxy;

namespace {

// A small chain: each adapter gets index and (address, mask) texts.
struct Chain {
    // Owns the nodes, so pointers returned by add() are valid only as long as the Chain.
    gc_scope gc;
    adapter_info* head = nullptr;
    adapter_info* add(uint32_t index, std::initializer_list<std::pair<const char*, const char*>> addrs) {
        auto* ai = static_cast<adapter_info*>(gc_arena_malloc(sizeof(adapter_info), true, gc.get()));
        // The arena returns raw memory, so the constructor is run in place to set the members'
        // default values.
        new (ai) adapter_info();
        ai->index = index;
        // The first address entry is part of the adapter itself; further ones are allocated and
        // linked behind it.
        ip_address_entry* e = &ai->address_list;
        bool first = true;
        for (auto [a, m] : addrs) {
            if (!first) {
                e->next =
                    static_cast<ip_address_entry*>(gc_arena_malloc(sizeof(ip_address_entry), true, gc.get()));
                e = e->next;
            }
            first = false;
            // Copies at most one byte less than the field, leaving its last byte for the
            // terminator; strncpy fills the rest of a shorter text with zeros.
            std::strncpy(e->address, a, sizeof e->address - 1);
            std::strncpy(e->mask, m, sizeof e->mask - 1);
        }
        // Walks to the link that ends the chain, which is head itself when the chain is empty.
        // Appending keeps the order of the add() calls, which decides ties between equal masks.
        adapter_info** p = &head;
        while (*p)
            p = &(*p)->next;
        *p = ai;
        return ai;
    }
};

TEST(AdapterInfo, BestCoveringAdapterAndTies) {
    struct Case {
        const char* what;
        std::vector<std::pair<uint32_t, std::pair<const char*, const char*>>> adapters;
        uint32_t index;
        // Two means that the answer was ambiguous, although the first adapter is still returned.
        int count;
        uint32_t mask;
    };
    const Case cases[] = {
        {"longer mask wins",
         {{1, {"10.1.0.1", "255.255.0.0"}}, {2, {"10.1.2.1", "255.255.255.0"}}},
         2,
         1,
         0xFFFFFF00},
        {"equal masks: first wins, both counted",
         {{1, {"10.1.2.1", "255.255.255.0"}}, {2, {"10.1.2.7", "255.255.255.0"}}},
         1,
         2,
         0xFFFFFF00},
        {"empty mask text is ignored",
         {{1, {"10.1.2.1", ""}}, {2, {"10.1.0.1", "255.255.0.0"}}},
         2,
         1,
         0xFFFF0000},
        {"nothing covers", {{1, {"192.168.1.1", "255.255.255.0"}}}, ADAPTER_INDEX_UNKNOWN, 0, 0},
        {"zero address never covers", {{1, {"0.0.0.0", "0.0.0.0"}}}, ADAPTER_INDEX_UNKNOWN, 0, 0},
    };
    for (const auto& c : cases) {
        Chain ch;
        for (const auto& [idx, am] : c.adapters)
            ch.add(idx, {am});
        // Start values that no case expects, so the rows where nothing covers the address prove
        // that both outputs are set to zero.
        int count = -5;
        uint32_t mask = 7;
        EXPECT_EQ(adapter_index_for_address(ch.head, 0x0A010203, &count, &mask), c.index) << c.what;
        EXPECT_EQ(count, c.count) << c.what;
        EXPECT_EQ(mask, c.mask) << c.what;
    }
}

// Uses one adapter with three entries, the middle one without a mask. It counts towards the total
// of three, but reading it by position fails just like reading past the end.
TEST(AdapterInfo, AddressAccessors) {
    Chain ch;
    adapter_info* ai =
        ch.add(5, {{"10.0.0.1", "255.255.255.0"}, {"10.0.1.1", ""}, {"10.0.2.1", "255.255.0.0"}});
    EXPECT_EQ(adapter_address_count(ai), 3);
    uint32_t a = 0, m = 0;
    EXPECT_TRUE(adapter_address_at(ai, 0, &a, &m));
    EXPECT_EQ(a, 0x0A000001u);
    EXPECT_EQ(m, 0xFFFFFF00u);
    EXPECT_FALSE(adapter_address_at(ai, 1, &a, &m));  // empty mask text
    EXPECT_TRUE(adapter_address_at(ai, 2, &a, &m));
    EXPECT_FALSE(adapter_address_at(ai, 3, &a, &m));
    EXPECT_TRUE(adapter_has_address(0x0A000001, ai, 0xFFFFFF00));
    EXPECT_FALSE(adapter_has_address(0x0A000201, ai, 0xFFFF0000));  // only the first entry counts
    uint32_t highest = 0;
    EXPECT_TRUE(adapter_covers_address(0x0A000209, ai, &highest));
    EXPECT_EQ(highest, 0xFFFF0000u);
    EXPECT_EQ(adapter_by_index(ch.head, 5), ai);
    EXPECT_EQ(adapter_by_index(ch.head, 6), nullptr);
    // The unknown marker must never match an adapter, so a failed index lookup can be passed on
    // without a separate check.
    EXPECT_EQ(adapter_by_index(ch.head, ADAPTER_INDEX_UNKNOWN), nullptr);
}

// True means that there is nothing left to wait for. That covers an adapter that has its address,
// but also one that cannot be found, where waiting would never end.
TEST(AdapterInfo, TapAdapterHasAddress) {
    struct Case {
        const char* what;
        uint32_t recordIndex;
        uint32_t local, netmask;
        std::pair<const char*, const char*> entry;
        bool expected;
    };
    const Case cases[] = {
        {"unknown index: nothing to wait for", ADAPTER_INDEX_UNKNOWN, 0, 0, {"0.0.0.0", "0.0.0.0"}, true},
        {"adapter not in the list", 9, 0, 0, {"0.0.0.0", "0.0.0.0"}, true},
        {"only 0.0.0.0/0.0.0.0", 3, 0x0A80E176, 0xFFFFFFFC, {"0.0.0.0", "0.0.0.0"}, false},
        {"the record's pair", 3, 0x0A80E176, 0xFFFFFFFC, {"10.128.225.118", "255.255.255.252"}, true},
        {"another pair", 3, 0x0A80E176, 0xFFFFFFFC, {"10.1.1.1", "255.255.255.252"}, false},
        {"no pair in the record: any non-zero", 3, 0, 0, {"10.1.1.1", "255.0.0.0"}, true},
    };
    for (const auto& c : cases) {
        Chain ch;
        // The chain holds just adapter 3, which is why index 9 counts as missing.
        ch.add(3, {c.entry});
        tuntap_t tt;
        tt.adapter_index = c.recordIndex;
        tt.local = c.local;
        tt.adapter_netmask = c.netmask;
        EXPECT_EQ(tap_adapter_has_address(&tt, ch.head), c.expected) << c.what;
    }
    tuntap_t tt;
    tt.adapter_index = 3;
    // A null list is treated like a list without the adapter.
    EXPECT_TRUE(tap_adapter_has_address(&tt, nullptr));
}

// A failed lookup returns the unknown marker and leaves exactly one note in the log.
TEST(AdapterInfo, UnknownGuidGivesUnknownIndexAfterOneNote) {
    tunproxy::testing::LogDir log;
    EXPECT_EQ(adapter_index_for_guid("{00000000-0000-0000-0000-000000000000}"), ADAPTER_INDEX_UNKNOWN);
    std::string text = log.read();
    size_t at = text.find("NOTE: could not get adapter index for {00000000-0000-0000-0000-000000000000}");
    ASSERT_NE(at, std::string::npos);
    // Starts one character past the note already found, so a hit here would be a second note.
    EXPECT_EQ(text.find("NOTE: could not get adapter index", at + 1), std::string::npos);
}

// The listing takes GUIDs from the adapters and names from the connections. {A} appears twice with
// different names, giving both duplicate warnings; {B} has an empty name, so it is shown as [NULL]
// and reported as having no link. {C} is left out because the component name is compared with
// case.
TEST(AdapterInfo, TapAdapterListingAndItsWarnings) {
    namespace ad = qor::platform::adapters;
    tunproxy::testing::LogDir log;
    ad::setList({{"{A}", "ta", "Alpha", "tap0901"},
                 {"{B}", "tb", "", "tap0901"},
                 {"{A}", "tc", "Gamma", "tap0901"},
                 {"{C}", "td", "Delta", "TAP0901"}});
    tap_adapters_list_print();
    std::string text = log.read();
    EXPECT_NE(text.find("Available TAP-WIN32 adapters [name, GUID]:"), std::string::npos);
    EXPECT_NE(text.find("'Alpha' {A}"), std::string::npos);
    EXPECT_NE(text.find("[NULL] {B}"), std::string::npos);
    EXPECT_EQ(text.find("{C}"), std::string::npos);  // not a tap0901 adapter
    EXPECT_NE(text.find("have duplicate GUIDs"), std::string::npos);
    EXPECT_NE(text.find("have duplicate links"), std::string::npos);
    EXPECT_NE(text.find("have no link"), std::string::npos);
    // The list is shared with other tests, so it is put back before leaving.
    ad::resetList();
}

// Numbers count from zero over the TAP adapters alone. {X} has another component name, so number 2
// is out of range and "Other" is not found, although a connection with that name exists.
TEST(AdapterInfo, AdapterByNumberAndName) {
    namespace ad = qor::platform::adapters;
    ad::setList(
        {{"{A}", "ta", "Alpha", "tap0901"}, {"{B}", "tb", "", "tap0901"}, {"{X}", "tx", "Other", "tap0902"}});
    // Owns the lists and the strings returned by the lookups, so it must outlive them all.
    gc_scope gc;
    const tap_reg* tap = tap_adapter_list(gc.get());
    const panel_reg* panel = connection_name_list(gc.get());
    const char* actual = nullptr;
    EXPECT_STREQ(tap_adapter_by_number(0, &actual, tap, panel, gc.get()), "{A}");
    EXPECT_STREQ(actual, "Alpha");
    EXPECT_STREQ(tap_adapter_by_number(1, &actual, tap, panel, gc.get()), "{B}");
    EXPECT_STREQ(actual, "{B}");  // no connection entry: the GUID itself
    EXPECT_EQ(tap_adapter_by_number(2, &actual, tap, panel, gc.get()), nullptr);
    EXPECT_STREQ(tap_adapter_by_name("Alpha", &actual, tap, panel, gc.get()), "{A}");
    // A GUID is accepted in place of a connection name.
    EXPECT_STREQ(tap_adapter_by_name("{B}", &actual, tap, panel, gc.get()), "{B}");
    EXPECT_EQ(tap_adapter_by_name("Other", &actual, tap, panel, gc.get()), nullptr);  // not a TAP adapter
    // Two adapters and no node: ambiguous.
    EXPECT_STREQ(tap_device_guid_lookup(nullptr, gc.get()), "NULL");
    // The result is the display name and not the GUID. Failure is the text "NULL", not a null
    // pointer, so callers have to compare strings.
    EXPECT_STREQ(tap_device_guid_lookup("Alpha", gc.get()), "Alpha");
    // With a single adapter a missing node name is no longer ambiguous. The lookup takes no list
    // argument, so it works from the list set here and not from tap and panel above.
    ad::setList({{"{A}", "ta", "Alpha", "tap0901"}});
    EXPECT_STREQ(tap_device_guid_lookup(nullptr, gc.get()), "Alpha");
    ad::setList({});
    EXPECT_STREQ(tap_device_guid_lookup(nullptr, gc.get()), "NULL");
    ad::resetList();
}

}  // namespace
