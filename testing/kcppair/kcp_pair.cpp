/*
 * Runs two KCP endpoints against each other in virtual time. What an endpoint wants to transmit
 * passes through carry into the fault line of its direction; what that line releases gathers in
 * arrivedA_ or arrivedB_ until deliver feeds it to the other endpoint, whose answers travel back
 * the same way. Within this code the clock moves only in step, so sends made between two steps
 * share one moment.
 */
#include "testing/kcppair/kcp_pair.h"

namespace qor::testing {

namespace {

testsrv::FaultSpec lineSpec(const KcpPair::Config& c) {
    testsrv::FaultSpec s;
    s.dropRate = c.loss;
    s.delay = std::chrono::milliseconds(c.delayMs);
    return s;
}

void tune(KcpConnection& k, const KcpPair::Config& c) {
    k.setOpened(true);
    k.setWndSize(1024, 1024);
    k.setWindowReport(false);
    if (c.fast) {
        k.setNodelay(true);
        k.setFastResend(3);
        k.setRtoMax100();
    }
}

}  // namespace

// The two lines need different seeds, or both directions would draw the same losses: seed 7 gives
// 15 and 16, seed 8 gives 17 and 18.
KcpPair::KcpPair(Config c)
    : cfg_(c),
      a_(std::make_unique<KcpConnection>(1, c.conv, &clock_)),
      b_(std::make_unique<KcpConnection>(2, c.conv, &clock_)),
      ab_(lineSpec(c), c.seed * 2 + 1),
      ba_(lineSpec(c), c.seed * 2 + 2) {
    tune(*a_, c);
    tune(*b_, c);
}

void KcpPair::carry(std::vector<std::string>& out, testsrv::FaultLine& line, uint64_t* wire) {
    auto& arrived = &line == &ab_ ? arrivedB_ : arrivedA_;
    for (auto& d : out) {
        if (wire) *wire += d.size();
        // A push hands back what leaves at once (and anything else due).
        for (auto& r : line.push(std::move(d), clock_.steadyNow()))
            arrived.push_back(std::move(r.bytes));
    }
    // Emptied for reuse: step passes the same vectors on for the other direction.
    out.clear();
}

int32_t KcpPair::sendAtoB(const std::string& message) {
    std::vector<std::string> out;
    const int32_t r = a_->send(message.data(), static_cast<int32_t>(message.size()), out);
    carry(out, ab_, &wireA_);
    return r;
}

int32_t KcpPair::sendBtoA(const std::string& message) {
    std::vector<std::string> out;
    const int32_t r = b_->send(message.data(), static_cast<int32_t>(message.size()), out);
    carry(out, ba_, &wireB_);
    return r;
}

void KcpPair::deliver(testsrv::FaultLine& line, KcpConnection& to, std::vector<Delivery>& sink,
                      std::vector<std::string>& back, testsrv::FaultLine& backLine, uint64_t* backWire) {
    auto& arrived = &line == &ab_ ? arrivedB_ : arrivedA_;
    for (auto& r : line.poll(clock_.steadyNow()))
        arrived.push_back(std::move(r.bytes));
    std::vector<std::string> batch;
    // Takes the whole list and leaves arrived empty, so no datagram is input twice.
    batch.swap(arrived);
    for (auto& d : batch) {
        std::vector<std::string> messages;
        bool fin = false;
        to.input(d.data(), static_cast<int32_t>(d.size()), messages, back, fin);
        for (auto& m : messages)
            sink.push_back(Delivery{std::move(m), nowMs()});
    }
    carry(back, backLine, backWire);
}

void KcpPair::step() {
    clock_.advance(std::chrono::milliseconds(cfg_.stepMs));
    std::vector<std::string> back;
    // With a delay of 0, B's answers from here reach A in the next line, while A's answers wait
    // for the next step.
    deliver(ab_, *b_, toB_, back, ba_, &wireB_);
    deliver(ba_, *a_, toA_, back, ab_, &wireA_);
    std::vector<std::string> out;
    a_->update(out);
    carry(out, ab_, &wireA_);
    b_->update(out);
    carry(out, ba_, &wireB_);
}

bool KcpPair::runUntil(const std::function<bool()>& done, uint64_t limitMs) {
    const uint64_t end = nowMs() + limitMs;
    while (!done()) {
        // Tested after done(), so success in the last step counts. The limit can be overrun by
        // part of a step: 25 ms with steps of 10 ends at 30.
        if (nowMs() >= end) return false;
        step();
    }
    return true;
}

}  // namespace qor::testing
