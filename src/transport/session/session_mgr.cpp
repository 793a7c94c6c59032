/*
 * Runs the threads that serve the sessions and keeps the registry they are looked up in by
 * connection uuid. Each socket gets a reader thread that passes its datagrams straight to the
 * session, one resend thread visits the registered sessions about every 30 ms, and one more thread
 * delivers queued channel data. A separate pool of four workers does the same dispatch for packets
 * pushed to it. The registry holds strong references, so a session lives at least until it is
 * unregistered or the registry is emptied. stop() is final: afterwards no thread is started again.
 */
#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "platform/log/logsink.h"
#include "transport/base/qor_exception.h"
#include "transport/net/string_cipher.h"
#include "transport/session/session_mgr.h"

namespace qor::udpcomm {

namespace {

// The registry's threads are entry points: whatever a session throws at
// them is logged and dropped, and the thread carries on with the next item.
// Call from inside a catch block.
void logDropped(const char* where) {
    qor::platform::logLine(qor::platform::LogLevel::Warning,
                           std::string(where) + " dropped: " + caughtExceptionText());
}

}  // namespace

// Record of one reader thread. The thread sets done as its last use of the record, which lets
// reapReaders() join it with hardly any wait. The socket is held weakly, only so that stop() can
// close it if it still exists.
struct ResendPacketSessionMgr::Reader {
    std::thread thread;
    std::atomic<bool> done{false};
    std::weak_ptr<UdpSocket> socket;
};

ResendPacketSessionMgr& ResendPacketSessionMgr::getInstance() {
    // Never destroyed: threads may still reach it while the process exits.
    // Its threads are stopped and joined by an exit handler, registered after
    // the statics they use were built so that those outlive the handler.
    static ResendPacketSessionMgr* instance = [] {
        (void)qor::systemClock();
        ensureSodium();
        // The cipher library registers its own exit clean-up on first use;
        // using it now puts that clean-up after the one registered below.
        std::string warm;
        qor::aesCbcEncryptString(warm, std::string(16, 'k'), std::string(16, 'p'), "");
        (void)PacketWorkerPool::getInstance();
        auto* m = new ResendPacketSessionMgr();
        // Exit handlers run in reverse order of registration, so this one, registered last, stops
        // the threads before the clean-ups registered above it run.
        std::atexit([] { getInstance().stop(); });
        return m;
    }();
    return *instance;
}

// Safe to repeat: the flags are tested and set under threadsMutex_, so two callers cannot start
// two resend threads. running_ must be true before the thread exists, since its loop ends as soon
// as it reads false.
void ResendPacketSessionMgr::Start() {
    std::lock_guard<std::mutex> l(threadsMutex_);
    if (stopped_.load() || running_.load()) return;
    running_.store(true);
    resendThread_ = std::thread([this] { doResendPackLoop(); });
}

void ResendPacketSessionMgr::RegistConnect(const std::shared_ptr<UdpClientSession>& s) {
    Start();
    if (!s) return;
    {
        // mutex_ must be released before tickMutex_ is taken below. The resend loop nests them the
        // other way round, as its wait condition calls registeredCount() with tickMutex_ held, so
        // nesting them here could deadlock.
        qor::ScopedMutexLock l(mutex_);
        std::string id = s->getConnUuid();
        // The first session registered under a uuid stays; a later one with the same uuid is
        // ignored.
        if (!registry_.count(id)) registry_[id] = s;
    }
    // The resend pass sleeps without a tick while no session is registered.
    { std::lock_guard<std::mutex> t(tickMutex_); }
    // Passing through tickMutex_ first means the resend loop is either already waiting or has yet
    // to count the sessions. Otherwise the notice could fall between its count of 0 and its sleep,
    // and be lost.
    tickCv_.notify_all();
}

void ResendPacketSessionMgr::UnRegistConnect(const std::string& connUuid) {
    std::shared_ptr<UdpClientSession> gone;  // released after the lock
    {
        qor::ScopedMutexLock l(mutex_);
        auto it = registry_.find(connUuid);
        if (it == registry_.end()) return;
        // If this was the last reference, the session's destructor runs when the function returns,
        // with mutex_ already free.
        gone = std::move(it->second);
        registry_.erase(it);
    }
}

void ResendPacketSessionMgr::UnRegistSession(const std::shared_ptr<UdpClientSession>& s) {
    if (!s) return;
    UnRegistConnect(s->getConnUuid());
}

// The strong reference keeps the session alive for the caller even if it is unregistered right
// after the lookup.
std::shared_ptr<UdpClientSession> ResendPacketSessionMgr::findSession(const std::string& connUuid) {
    qor::ScopedMutexLock l(mutex_);
    auto it = registry_.find(connUuid);
    return it == registry_.end() ? nullptr : it->second;
}

size_t ResendPacketSessionMgr::registeredCount() {
    qor::ScopedMutexLock l(mutex_);
    return registry_.size();
}

void ResendPacketSessionMgr::setLogCallback(UdpClientSession::LogCallback cb) {
    qor::ScopedMutexLock l(mutex_);
    // The first callback that is not empty stays for good; later ones are ignored.
    if (!logCallback_) logCallback_ = std::move(cb);
}

void ResendPacketSessionMgr::setResendRate(int64_t rate) {
    resendRate_.store(rate);
    // A pass works with a tenth of the rate in whole numbers: 1000 gives 100, 5 gives 0. The loop
    // reads it at the start of each pass, so a change takes effect with the next one.
    resendBudget_.store(rate / 10);
}

// Finished readers are moved out under the lock and joined outside it. A reader that gets here
// through its own session cannot join itself, because its done flag is still false.
void ResendPacketSessionMgr::reapReaders() {
    std::vector<std::unique_ptr<Reader>> finished;
    {
        std::lock_guard<std::mutex> l(threadsMutex_);
        for (auto it = readers_.begin(); it != readers_.end();) {
            if ((*it)->done.load()) {
                finished.push_back(std::move(*it));
                it = readers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& r : finished)
        if (r->thread.joinable()) r->thread.join();
}

void ResendPacketSessionMgr::startConnectReadLoop(const std::string& connUuid, const UdpSocketPtr& socket,
                                                  bool isIPv4) {
    if (!socket || stopped_.load()) return;
    // Only a registered session gets a reader; for an unknown uuid the call does nothing.
    auto session = findSession(connUuid);
    if (!session) return;
    reapReaders();
    auto r = std::make_unique<Reader>();
    Reader* rp = r.get();
    r->socket = socket;
    std::lock_guard<std::mutex> l(threadsMutex_);
    // Checked again under the mutex in which stop() sets the flag and takes the list, so no reader
    // can be added behind its back.
    if (stopped_.load()) return;
    // rp stays valid while the thread runs: the record lives on the heap and is freed only after a
    // join, or not at all if stop() detaches the thread. The session reference is moved into the
    // loop and is gone before done is set.
    rp->thread = std::thread([this, socket, isIPv4, session = std::move(session), rp]() mutable {
        ::pthread_setname_np(::pthread_self(), "qor-session-rcv");
        connectReadLoop(std::move(socket), isIPv4, std::move(session));
        rp->done.store(true);
    });
    readers_.push_back(std::move(r));
}

void ResendPacketSessionMgr::connectReadLoop(UdpSocketPtr socket, bool isIPv4,
                                             std::shared_ptr<UdpClientSession> session) {
    for (;;) {
        auto p = std::make_shared<SRawRcvPacket>();
        sockaddr_storage src{};
        // A failed receive is the loop's only way out, so closing the socket is how a reader is
        // ended.
        if (!socket->receive(p->data, src)) break;
        p->isIPv4 = isIPv4;
        // Only the address field of the matching family is filled; a datagram of the other family
        // is dropped.
        if (isIPv4 && src.ss_family == AF_INET)
            std::memcpy(&p->addr4, &src, sizeof p->addr4);
        else if (!isIPv4 && src.ss_family == AF_INET6)
            std::memcpy(&p->addr6, &src, sizeof p->addr6);
        else
            continue;
        p->recvMs = qor::Clock::steadyMillis();
        p->socket = socket;
        p->session = session;
        // Handled on this thread, so a socket's datagrams reach the session in the order they were
        // received.
        dispatchReceivedPacket(p);
    }
}

void dispatchReceivedPacket(const std::shared_ptr<SRawRcvPacket>& packet) {
    auto session = packet->session;
    if (!session) return;
    // Shared by the readers and the pool's workers; an exception leaving a thread's function would
    // end the process.
    try {
        session->handleRcvedUdpPacket(packet->data, packet->addr4, packet->addr6, packet->isIPv4,
                                      packet->socket);
    } catch (...) {
        logDropped("received datagram");
    }
}

void ResendPacketSessionMgr::doResendPackLoop() {
    // Named, so that a look at the process (a measurement at rest, a test)
    // can tell it from the other threads.
    ::pthread_setname_np(::pthread_self(), "qor-resend");
    while (running_.load()) {
        {
            std::unique_lock<std::mutex> l(tickMutex_);
            // No session, nothing to resend: no wake-ups until one comes.
            tickCv_.wait(l, [this] { return !running_.load() || registeredCount() > 0; });
            // The tick: 30 ms, cut short only by stop(). A registration ends the wait above but
            // not this one.
            tickCv_.wait_for(l, std::chrono::milliseconds(30), [this] { return !running_.load(); });
        }
        if (!running_.load()) break;
        std::map<std::string, std::shared_ptr<UdpClientSession>> copy;
        {
            qor::ScopedMutexLock l(mutex_);
            // The last session may have been unregistered during the tick.
            if (registry_.empty()) continue;
            // The pass works on a copy, so sessions are called without mutex_ and may unregister
            // while it runs; the copy keeps them alive until the pass ends.
            copy = registry_;
        }
        int64_t budget = resendBudget_.load();
        for (auto& [id, s] : copy) {
            try {
                s->reSendOutPacktes(s->nowMs(), budget);
            } catch (...) {
                logDropped("resend pass");
            }
        }
    }
}

bool ResendPacketSessionMgr::pushChannelData(const ChannelDataItem& item) {
    {
        std::lock_guard<std::mutex> l(threadsMutex_);
        // This test has to come before the joinable() one: stop() moves the thread object out,
        // which would then look like a thread never started.
        if (stopped_.load()) return false;
        if (!channelDataThread_.joinable())
            channelDataThread_ = std::thread([this] {
                ::pthread_setname_np(::pthread_self(), "qor-chan-data");
                handleChannelDataLoop();
            });
    }
    return channelDataQueue_.push(item);
}

void ResendPacketSessionMgr::handleChannelDataLoop() {
    ChannelDataItem item;
    while (channelDataQueue_.pop(item)) {
        // Items carry a uuid, not a session, so data for a session unregistered in the meantime is
        // discarded here.
        auto s = findSession(item.connUuid);
        if (!s) continue;
        try {
            s->handleChannelData(item.payload);
        } catch (...) {
            logDropped("channel data");
        }
    }
}

PacketWorkerPool& PacketWorkerPool::getInstance() {
    static PacketWorkerPool* pool = new PacketWorkerPool();  // lives for the whole process
    return *pool;
}

// Only opens the pool for packets; the threads start with the first push. After stop() this has no
// effect.
void PacketWorkerPool::start() {
    std::lock_guard<std::mutex> l(mutex_);
    started_ = true;
}

bool PacketWorkerPool::push(std::shared_ptr<SRawRcvPacket> packet) {
    qor::BlockingQueue<std::shared_ptr<SRawRcvPacket>>* q = nullptr;
    {
        std::lock_guard<std::mutex> l(mutex_);
        if (!started_ || stopped_) return false;
        if (!threadsUp_) {
            threadsUp_ = true;
            // All four queues exist before the first worker starts, and workers wait for mutex_
            // before they index them, so the vector never grows under a reader.
            for (size_t i = 0; i < 4; ++i)
                queues_.push_back(std::make_unique<qor::BlockingQueue<std::shared_ptr<SRawRcvPacket>>>());
            for (size_t i = 0; i < 4; ++i)
                threads_.emplace_back([this, i] {
                    ::pthread_setname_np(::pthread_self(), "qor-packet-work");
                    workerLoop(i);
                });
        }
        // Round robin: counter values 3, 4, 5 pick queues 3, 0, 1. Packets of one session can thus
        // be handled in parallel and out of order. The pointer outlives the lock because stop()
        // closes the queues but does not remove them.
        q = queues_[nextWorker_++ % queues_.size()].get();
    }
    return q->push(std::move(packet));
}

void PacketWorkerPool::workerLoop(size_t index) {
    qor::BlockingQueue<std::shared_ptr<SRawRcvPacket>>* q;
    {
        std::lock_guard<std::mutex> l(mutex_);
        q = queues_[index].get();
    }
    std::shared_ptr<SRawRcvPacket> p;
    while (q->pop(p)) {
        if (p) dispatchReceivedPacket(p);
        // Dropped before the next pop() blocks, otherwise an idle worker would keep its last
        // packet's session and socket alive.
        p.reset();
    }
}

void PacketWorkerPool::stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> l(mutex_);
        stopped_ = true;
        for (auto& q : queues_)
            q->close();
        // Joined outside the lock, since a worker just starting needs mutex_ to find its queue. A
        // second stop() finds no threads left.
        threads.swap(threads_);
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

void ResendPacketSessionMgr::stop() {
    PacketWorkerPool::getInstance().stop();
    std::thread resend, channelData;
    std::vector<std::unique_ptr<Reader>> readers;
    {
        std::lock_guard<std::mutex> l(threadsMutex_);
        stopped_.store(true);
        {
            // Cleared under tickMutex_, so the resend loop cannot test the flag, miss the notice
            // and then go to sleep.
            std::lock_guard<std::mutex> t(tickMutex_);
            running_.store(false);
        }
        tickCv_.notify_all();
        // The threads are taken out here and joined after the lock is released, because a session
        // running on one of them may still call in and need threadsMutex_.
        resend = std::move(resendThread_);
        readers.swap(readers_);
        channelData = std::move(channelDataThread_);
    }
    channelDataQueue_.close();
    if (channelData.joinable()) channelData.join();
    if (resend.joinable()) {
        // A thread cannot join itself, so a stop() that comes from the resend thread detaches it;
        // it leaves its loop on seeing running_ false.
        if (resend.get_id() == std::this_thread::get_id())
            resend.detach();
        else
            resend.join();
    }
    // All sockets are closed before the first join, so the readers wind down together instead of
    // one after another.
    for (auto& r : readers)
        if (auto s = r->socket.lock()) s->close();
    for (auto& r : readers) {
        if (!r->thread.joinable()) continue;
        if (r->thread.get_id() == std::this_thread::get_id()) {
            r->thread.detach();
            (void)r.release();  // the detached thread still writes its flag
        } else
            r->thread.join();
    }
    // Emptied last, after the joins, and swapped out so that session destructors run without
    // mutex_.
    std::map<std::string, std::shared_ptr<UdpClientSession>> gone;
    {
        qor::ScopedMutexLock l(mutex_);
        gone.swap(registry_);
    }
}

}  // namespace qor::udpcomm
