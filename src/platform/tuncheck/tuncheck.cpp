#include "platform/tuncheck/tuncheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qor::platform::tuncheck {

TunStatus DeviceTunCheck::check() {
    TunStatus s;
    const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        s.error = errno;
        return s;
    }
    // A plain file in its place would open too and still carry no packets.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        s.error = ENODEV;
    else
        s.available = true;
    ::close(fd);
    return s;
}

}  // namespace qor::platform::tuncheck
