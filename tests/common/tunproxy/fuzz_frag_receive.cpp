// Arbitrary packets into the reassembly: nothing may read or write outside
// the slot buffers, and a delivered datagram never exceeds the slot's room.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/tunproxy/base/buffer.h"
#include "common/tunproxy/link/fragment.h"

using namespace tunproxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static frame fr = [] {
        frame f;
        f.link_mtu = 300;
        f.link_mtu_dynamic = 300;
        return f;
    }();
    static fragment_state* state = [] {
        fragment_state* s = fragment_state_new(&fr);
        fragment_frame_ready(s, &fr);
        return s;
    }();
    // Input: packets split by a 2-byte length.
    buffer b = buffer_alloc(2048);
    size_t pos = 0;
    for (int i = 0; i < 64 && pos + 2 <= size; ++i) {
        size_t n = (static_cast<size_t>(data[pos]) << 8 | data[pos + 1]) % 1500;
        pos += 2;
        if (n > size - pos) n = size - pos;
        buf_init(&b, 64);
        buf_write(&b, data + pos, static_cast<int>(n));
        pos += n;
        buffer in = b;
        frag_receive(state, &in, &fr);
        if (BLEN(&in) > 0) {
            volatile uint8_t sink = 0;
            for (int k = 0; k < BLEN(&in); ++k)
                sink = sink ^ buffer_ptr(&in)[k];
            if (BLEN(&in) > 32 * 300) std::abort();
        }
    }
    buffer_free(&b);
    return 0;
}
