#pragma once
// Where the calls that change a link or its IPv4 addresses go: the kernel
// by default, or a writer the program sets (a process with the privileges
// this one lacks). Reads always stay with the kernel: they need none.

#include <cstdint>
#include <memory>

namespace qor::platform::netlink {

// The same calls and results as setLinkUp, setLinkMtu, addIpv4Address and
// deleteIpv4Address: 0 or a negative errno.
class ILinkWriter {
public:
    virtual ~ILinkWriter() = default;
    virtual int setLinkUp(int index, bool up) = 0;
    virtual int setLinkMtu(int index, uint32_t mtu) = 0;
    virtual int addIpv4Address(int index, uint32_t local, uint8_t prefixLen, uint32_t peer) = 0;
    virtual int deleteIpv4Address(int index, uint32_t local, uint8_t prefixLen, uint32_t peer) = 0;
};

// nullptr (the default) restores the kernel.
void setLinkWriter(std::shared_ptr<ILinkWriter> writer);
std::shared_ptr<ILinkWriter> linkWriter();

}  // namespace qor::platform::netlink
