#include "platform/netlink/writer.h"

#include <mutex>

namespace qor::platform::netlink {
namespace {
std::mutex gWriterMutex;
std::shared_ptr<ILinkWriter> gWriter;
}  // namespace

void setLinkWriter(std::shared_ptr<ILinkWriter> writer) {
    std::lock_guard lock(gWriterMutex);
    gWriter = std::move(writer);
}

std::shared_ptr<ILinkWriter> linkWriter() {
    std::lock_guard lock(gWriterMutex);
    return gWriter;
}

}  // namespace qor::platform::netlink
