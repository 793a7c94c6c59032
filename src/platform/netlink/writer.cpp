/*
 * Keeps the link writer as one field of the shared backends, set through change and read from the
 * current set.
 */
#include "platform/netlink/writer.h"

#include "platform/backends/backends.h"

namespace qor::platform::netlink {

void setLinkWriter(std::shared_ptr<ILinkWriter> writer) {
    backends::change([&](backends::Backends& b) { b.linkWriter = std::move(writer); });
}

std::shared_ptr<ILinkWriter> linkWriter() {
    return backends::current()->linkWriter;
}

}  // namespace qor::platform::netlink
