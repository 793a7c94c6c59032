// Validity tests of the schema's enumerations. No field has these types;
// the application checks result codes with ErrorCode_IsValid before it
// looks up their texts.

#include <gtest/gtest.h>

#include "errorcode.pb.h"  // the short form works as well
#include "protos/imcommdata.pb.h"
#include "protos/userdata.pb.h"

namespace {

namespace im = com::qor::im::proto;

// Pins down which integers the generated validity functions accept, so that a number added to or
// dropped from the schema shows up as a failure. The error codes are tested against a full list
// and against values just outside its runs, and three names are tied to their numbers. The smaller
// enumerations share one table of function pointers, walked row by row.
TEST(ErrorCode, AcceptsExactlyTheServiceCodes) {
    const int valid[] = {0,    1,    2,    3,    4,    5,    6,    101,  102,   201,   202,  203, 204,
                         205,  206,  207,  208,  209,  210,  301,  302,  303,   304,   305,  410, 2001,
                         4002, 4005, 5001, 6001, 6002, 6003, 6004, 6005, 19001, 19002, 19003};
    // The count guards the list itself: an entry lost or added by accident stops the build.
    static_assert(sizeof(valid) / sizeof(valid[0]) == 37);
    for (int v : valid)
        EXPECT_TRUE(app::ErrorCode_IsValid(v)) << v;

    // Mostly neighbours of valid runs: 7 and 100 bound the hole between 6 and 101, and 4003 lies
    // between the accepted 4002 and 4005.
    const int invalid[] = {-1,   7,    100,  103,  200,  211,  300,   306,   409,       411,
                           2000, 2002, 4003, 5000, 6000, 6006, 19000, 19004, INT32_MIN, INT32_MAX};
    for (int v : invalid)
        EXPECT_FALSE(app::ErrorCode_IsValid(v)) << v;
}

TEST(ErrorCode, NamedCodesTheAppActsOn) {
    EXPECT_EQ(app::EC_INVALID_LOGIN_TOKEN, 208);
    EXPECT_EQ(app::EC_TRAFFIC_EXCEED, 210);
    EXPECT_EQ(app::EC_MEMBERSHIP_EXPIRED, 204);
}

struct EnumCase {
    const char* name;
    bool (*isValid)(int);
    std::vector<int> accepted;
    std::vector<int> rejected;
};

TEST(SchemaEnums, ValidityTests) {
    // CommEnum2 has holes, so 4 and 10 must fail between 3 and 11; ProfileEnum starts at 1, so 0
    // must fail.
    const EnumCase cases[] = {
        {"CommEnum1", im::CommEnum1_IsValid, {0, 1, 2, 3}, {-1, 4}},
        {"CommEnum2", im::CommEnum2_IsValid, {0, 1, 2, 3, 11, 21, 100, 101}, {4, 10, 22, 102}},
        {"CommEnum3", im::CommEnum3_IsValid, {0, 1}, {-1, 2}},
        {"CommEnum4", im::CommEnum4_IsValid, {-3, -2, -1, 0}, {-4, 1}},
        {"CommEnum5", im::CommEnum5_IsValid, {0, 1, 2, 3, 4, 5, 6}, {-1, 7}},
        {"CommEnum6", im::CommEnum6_IsValid, {0, 1}, {2}},
        {"ProfileEnum", app::ProfileEnum_IsValid, {1, 2}, {0, 3}},
    };
    for (const auto& c : cases) {
        for (int v : c.accepted)
            EXPECT_TRUE(c.isValid(v)) << c.name << " " << v;
        for (int v : c.rejected)
            EXPECT_FALSE(c.isValid(v)) << c.name << " " << v;
    }
}

}  // namespace
