/*
 * Turns the lines of a route list file that carry a wanted name into bypass routes, added to or
 * deleted from the tunnel. A pass maps the file, the parser cuts it into fields separated by '|',
 * and each address with its count becomes one or more CIDR blocks, handed on through a callback.
 * RouteListWorker runs such passes one at a time on its own thread, in the order they were queued.
 * One mutex guards its queue, flags and last result, and is not held during a pass.
 */
#include "app/route_list.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <strings.h>

#include <vector>

#include "app/text.h"
#include "common/tunproxy/tun_operation.h"

namespace qor::app {

namespace {

bool isBlank(char c) {
    return c == ' ';
}
bool endsField(char c) {
    return c == ' ' || c == '|' || c == '\n';
}

bool sameNameNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// hostMask is the block size minus one, the complement of the netmask: 256 addresses give 0xFF.
// Even 2^32 addresses fit in 32 bits this way.
struct Block {
    uint32_t network;
    uint32_t hostMask;
};

// The largest aligned block that starts at start and fits in remaining
// addresses (remaining >= 1).
Block alignedBlock(uint32_t start, uint64_t remaining) {
    // The lowest set bit of start is the largest size it is aligned to; 0 has no set bit and is
    // aligned to everything. With start ending in .4 and 3 addresses remaining, 4 is halved to 2.
    uint64_t size =
        start == 0 ? (1ULL << 32) : (static_cast<uint64_t>(start) & (~static_cast<uint64_t>(start) + 1));
    while (size > remaining)
        size >>= 1;
    return Block{start, static_cast<uint32_t>(size - 1)};
}

// The count as strtoul reads it in base 10, then checked and turned into
// blocks: a power of two is one block at the address; any other count is
// the range from the address split into aligned CIDR blocks.
bool blocksOf(const RouteEntry& e, const std::string& countText, std::vector<Block>& blocks) {
    char* stop = nullptr;
    // strtoull sets errno on overflow but does not clear it on success. It also stops quietly at
    // trailing text, so "256x" counts as 256, and negates a value after a minus instead of
    // failing, hence the check of the first character.
    errno = 0;
    const unsigned long long count = std::strtoull(countText.c_str(), &stop, 10);
    const bool number = stop != countText.c_str() && errno == 0 && countText[0] != '-';
    const bool powerOfTwo = number && count != 0 && (count & (count - 1)) == 0;
    // 0 would make a default route (and every later remove would delete it),
    // and so would a single block of 2^32.
    if (!number || count == 0 || count >= (1ULL << 32) || (powerOfTwo && count > (1ULL << 31))) {
        tunproxy::msgInfo("route list %s: %s count \"%s\" skipped", e.name.c_str(), e.address.c_str(),
                          countText.c_str());
        return false;
    }
    in_addr a{};
    if (::inet_pton(AF_INET, e.address.c_str(), &a) != 1) {
        tunproxy::msgInfo("route list %s: address \"%s\" skipped", e.name.c_str(), e.address.c_str());
        return false;
    }
    const uint32_t start = ntohl(a.s_addr);
    if (powerOfTwo) {
        const auto hostMask = static_cast<uint32_t>(count - 1);
        if ((start & hostMask) != 0) {
            tunproxy::msgInfo("route list %s: %s/%llu has host bits set, skipped", e.name.c_str(),
                              e.address.c_str(), count);
            return false;
        }
        blocks.push_back(Block{start, hostMask});
        return true;
    }
    // Summed in 64 bits so it cannot wrap; equality passes, as the range then ends exactly at
    // 255.255.255.255.
    if (static_cast<uint64_t>(start) + count > (1ULL << 32)) {
        tunproxy::msgInfo("route list %s: %s + %llu runs past 255.255.255.255, skipped", e.name.c_str(),
                          e.address.c_str(), count);
        return false;
    }
    uint64_t at = start;
    uint64_t left = count;
    while (left > 0) {
        const Block b = alignedBlock(static_cast<uint32_t>(at), left);
        blocks.push_back(b);
        at += static_cast<uint64_t>(b.hostMask) + 1;
        left -= static_cast<uint64_t>(b.hostMask) + 1;
    }
    return true;
}

std::string dotted(uint32_t address) {
    in_addr a{};
    a.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

}  // namespace

void parseRouteList(const char* begin, const char* end, const std::string& wanted, uint32_t gateway,
                    uint32_t ifIndex, const RouteCallback& cb) {
    const char* p = begin;
    auto skipLine = [&] {
        while (p < end && *p != '\n')
            ++p;
        if (p < end) ++p;
    };
    while (p < end) {
        RouteEntry entry;
        // Position of the field being read: 0 name, 1 address, 2 count.
        int i = 0;
        bool lineDone = false;
        while (!lineDone) {
            // A field.
            while (p < end && isBlank(*p))
                ++p;
            const char* f = p;
            while (p < end && !endsField(*p))
                ++p;
            std::string field(f, p);
            if (i == 0) {
                entry.name = field;
                if (!sameNameNoCase(entry.name, wanted)) {
                    skipLine();
                    break;
                }
            } else if (i == 1) {
                entry.address = field;
            } else {
                std::vector<Block> blocks;
                // A rejected pair is dropped alone; later pairs on the line are still read.
                if (blocksOf(entry, field, blocks)) {
                    // A single block keeps the address as the file spells it.
                    for (const Block& b : blocks) {
                        RouteEntry block = entry;
                        if (blocks.size() > 1) block.address = dotted(b.network);
                        block.hostMask = b.hostMask;
                        if (cb) cb(block, gateway, ifIndex);
                    }
                }
                i = 0;
            }
            // Checked after the field is handled, so a last line without a newline still counts. A
            // line ending after an address reports nothing.
            if (p >= end) break;
            if (*p == '\n') {
                ++p;
                break;
            }
            // The separator.
            while (p < end && isBlank(*p))
                ++p;
            if (p < end && *p == '|' && ++i < 3) {
                ++p;
                continue;
            }
            // Text after a blank that is not '|' ends the line's parsing. Trailing blanks also
            // lead here, and skipLine then takes just the newline.
            skipLine();
            lineDone = true;
        }
    }
}

// Returns 0 once the file has been mapped and parsed, even if no line matched, and -1 when it
// could not be read.
int routeListPass(const std::wstring& path, const std::string& wanted, bool add, TunnelPort& tunnel) {
    const auto started = std::chrono::steady_clock::now();
    const int fd = ::open(WideToUtf8(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        tunproxy::msgInfo("create file failed error code:%d ", errno);
        return -1;
    }
    struct stat st {};
    // mmap refuses a length of zero, so an empty file fails here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        tunproxy::msgInfo("create mapping file failed error code:%d ", st.st_size <= 0 ? 0 : errno);
        ::close(fd);
        return -1;
    }
    const size_t length = std::min<size_t>(static_cast<size_t>(st.st_size), kRouteListReadLimit);
    // The mapping outlives the descriptor. It has no terminating null, so the parser works up to
    // an end pointer and copies fields into strings.
    void* view = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (view == MAP_FAILED) {
        tunproxy::msgInfo("create file failed error code:%d ", errno);
        return -1;
    }
    uint32_t gateway = 0, ifIndex = 0;
    tunnel.getDefaultGateway(gateway, ifIndex);
    const char* data = static_cast<const char*>(view);
    parseRouteList(data, data + length, wanted, gateway, ifIndex,
                   [&tunnel, add](const RouteEntry& e, uint32_t gw, uint32_t index) {
                       // Nothing here records what an earlier pass added: a removal derives its
                       // routes from the file and gateway as they are now.
                       const uint32_t netmask = ~e.hostMask;
                       if (add)
                           tunnel.addBypassRoute(e.address, netmask, gw, index);
                       else
                           tunnel.deleteBypassRoute(e.address, netmask, gw, index);
                   });
    ::munmap(view, length);
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started)
            .count();
    tunproxy::formatWideTrace(L"eclipse time %d us", static_cast<int>(us));
    return 0;
}

RouteListWorker::RouteListWorker(std::shared_ptr<TunnelPort> tunnel, std::function<std::wstring()> path)
    : tunnel_(std::move(tunnel)), path_(std::move(path)) {
    // Started in the body, after all members are initialised, because run() uses them at once.
    thread_ = std::thread([this] { run(); });
}

RouteListWorker::~RouteListWorker() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    // Blocks until the passes still queued have run.
    thread_.join();
}

void RouteListWorker::enqueue(const std::string& name, bool add) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(Job{name, add});
    }
    cv_.notify_all();
}

bool RouteListWorker::waitIdle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // busy_ covers the job already taken off the queue but still running. Returns false if the
    // limit passes first.
    return cv_.wait_for(lock, limit, [this] { return jobs_.empty() && !busy_; });
}

int RouteListWorker::lastResult() const {
    std::lock_guard lock(mutex_);
    return lastResult_;
}

void RouteListWorker::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        // Passes already asked for still run at shutdown: a removal must
        // not be lost.
        if (jobs_.empty()) return;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        // Set under the same lock as the pop, so waitIdle cannot see an empty queue and no running
        // job in between.
        busy_ = true;
        lock.unlock();
        // path_ is called for each job, on this thread and without the lock, so a changed path
        // applies from the next pass.
        const int result = tunnel_ ? routeListPass(path_(), job.name, job.add, *tunnel_) : -1;
        lock.lock();
        busy_ = false;
        lastResult_ = result;
        // Wakes waitIdle, which shares this condition variable with the worker.
        cv_.notify_all();
    }
}

}  // namespace qor::app
