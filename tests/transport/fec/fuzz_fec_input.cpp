// Arbitrary datagram sequences into the adaptive FEC stage's input, with the
// clock moved between them. Input: records of [control u8][length u16 LE][bytes].
// control bit 0: advance the clock by (control >> 1) * 100 ms first;
// bit 7 also: send the record's bytes as a payload (feedback may change the pair).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "testing/fakes/manual_clock.h"
#include "transport/fec/fec_connection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qor::testing::ManualClock clock;
    qor::wqx::FecAdaptiveConnection conn(&clock);
    size_t pos = 0;
    std::vector<std::string> deliver, back, out;
    while (pos + 3 <= size) {
        const uint8_t control = data[pos];
        const size_t len = size_t(data[pos + 1]) | size_t(data[pos + 2]) << 8;
        pos += 3;
        const size_t take = len < size - pos ? len : size - pos;
        if (control & 1) clock.advance(std::chrono::milliseconds(100 * (control >> 1)));
        // An exact-size copy so that any read past the datagram is caught.
        std::vector<uint8_t> datagram(data + pos, data + pos + take);
        conn.input(datagram.data(), datagram.size(), deliver, back);
        if (control & 0x80) conn.send(datagram.data(), datagram.size(), out);
        pos += take;
        for (const auto& d : deliver)
            if (d.size() > 4096) __builtin_trap();
        deliver.clear();
        back.clear();
        out.clear();
    }
    return 0;
}
