// Untrusted channel-33/34 datagrams into a connection's input and the
// manager's inputs, on a clock that moves with the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "testing/fakes/manual_clock.h"
#include "transport/kcp/kcp_session_mgr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qor::testing::ManualClock clock;
    qor::kcp::KcpConnection conn(1, 0, &clock);
    qor::kcp::KcpSessionMgr mgr(1, &clock);
    std::vector<std::string> out, messages, toTunnel, out33;
    std::string open("\x0A\x00\x00\x01\x08\x08\x08\x08\x03\xE8\x00\x50\x00\xF2", 14);
    mgr.clientTcpInput(open, out);
    // Datagrams separated by a two-byte length; each advances the clock.
    size_t pos = 0;
    for (int i = 0; i < 64 && pos + 2 <= size; ++i) {
        size_t n = (size_t(data[pos]) << 8) | data[pos + 1];
        pos += 2;
        if (n > size - pos) n = size - pos;
        const std::string d(reinterpret_cast<const char*>(data + pos), n);
        pos += n;
        bool fin = false;
        conn.input(d.data(), static_cast<int32_t>(d.size()), messages, out, fin);
        mgr.serverTcpInput(d, toTunnel, out);
        mgr.inputDataConnection(d, messages, out33);
        clock.advance(std::chrono::milliseconds(37));
        conn.update(out);
        mgr.update(out, out33);
        std::string m;
        conn.recv(m);
        out.clear();
        out33.clear();
        messages.clear();
        toTunnel.clear();
    }
    return 0;
}
