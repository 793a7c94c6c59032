#pragma once
// Whether the kernel's TUN device can be opened by this process: the check a
// resume runs before reconnecting (the counterpart of waiting for the adapter
// driver's service to run).

#include <string>

namespace qor::platform::tuncheck {

struct TunStatus {
    bool available = false;
    int error = 0;  // errno when not available (ENODEV: not a character device)
};

class ITunCheck {
public:
    virtual ~ITunCheck() = default;
    virtual TunStatus check() = 0;
};

// Opens the device read-write and closes it again; nothing is configured.
class DeviceTunCheck : public ITunCheck {
public:
    explicit DeviceTunCheck(std::string path = "/dev/net/tun") : path_(std::move(path)) {}
    TunStatus check() override;

private:
    std::string path_;
};

}  // namespace qor::platform::tuncheck
