#pragma once
// Prerequisites of root tests (root, namespaces, TUN, nftables): a skip
// outside CI, a failure under it (testing/support/ci.h).

#include "testing/support/ci.h"
