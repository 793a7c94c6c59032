#pragma once
// DNS-leak filters: while the tunnel is up, connections to remote port 53
// are blocked unless they leave through the tunnel adapter or come from
// this program. The filters hang on one dynamic engine session and vanish
// with it (or with the process).

#include <cstdint>
#include <vector>

#include "platform/dnsfilter/dnsfilter.h"

namespace tunproxy {

// Key of the persistent sublayer the filters live in.
extern const qor::platform::dnsfilter::Guid WFP_SUBLAYER_KEY;

// Takes the process-wide filter engine; false (with its text) when none.
bool wfp_load_procedures();

// Adds the six filters for the adapter with this interface index. True when
// all six are in place; on any failure none stays. A session that is still
// open from an earlier call is closed first.
bool wfp_block_outside_dns(uint32_t if_index);

// Closes the engine session (its filters go with it); always true.
bool wfp_uninit();

// Whether a session is open, and closing it without the trace (the tunnel
// object writes its own).
bool wfp_engine_open();
void wfp_engine_close();

// The descriptors that keep the open session's filters standing (handed to
// the resolver's guard, so they stand until the machine's resolver is back
// however the program ends); none without a session.
std::vector<int> wfp_keep_alive_descriptors();

}  // namespace tunproxy
