// Memory of one visit of the buy page whose catalogue is the densest
// document under the reply cap: {"vip":[0,0,...]} of 8 million elements
// (16 MB). The catalogue is fetched from the loopback test back end and
// parsed on a thread of its own, as the page does it ("fetch"), or only
// parsed there ("parse"). Prints the resident memory before the visit, the
// peak during it and what is still held after it, all in MB, for each of
// the visits asked for (the page fetches again at each visit while its
// lists are empty).
//
//   qor_catalogue_memory [fetch|parse] [visits]

#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "app/content/catalogue.h"
#include "app/httprpc/rpc_http_proxy.h"
#include "testing/backend/backend.h"

namespace {

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
long statusKb(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

double mb(long kb) {
    return static_cast<double>(kb) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "fetch";
    const int visits = argc > 2 ? std::stoi(argv[2]) : 1;
    if (mode != "fetch" && mode != "parse") {
        std::cerr << "usage: qor_catalogue_memory [fetch|parse] [visits]\n";
        return 2;
    }
    constexpr size_t kElements = 8000000;
    std::string body = R"({"vip":[)";
    body.reserve(body.size() + 2 * kElements + 2);
    for (size_t i = 0; i < kElements; ++i)
        body += i ? ",0" : "0";
    body += "]}";

    qor::testing::Backend backend;
    auto rpc = qor::app::RpcHttpProxy::instance();
    if (mode == "fetch") {
        qor::testing::HttpReply reply;
        reply.body = body;
        backend.setCatalogueReply(reply);
        qor::app::RpcHttpProxy::Options o;
        o.apiHost = backend.host();
        o.caFile = backend.caFile();
        o.totalTimeout = std::chrono::minutes(5);
        rpc->configure(o);
    }

    const long before = statusKb("VmRSS");
    std::cout << mode << " of " << body.size() << " bytes; resident before " << mb(before) << " MB\n";
    for (int i = 1; i <= visits; ++i) {
        // Resets the peak to the present size.
        std::ofstream("/proc/self/clear_refs") << "5";
        std::string outcome;
        std::thread visit([&] {
            qor::app::VipProductList vip, svip;
            if (mode == "fetch") {
                const auto r = qor::app::fetchCatalogue(*rpc, vip, svip);
                outcome = r == qor::app::CatalogueFetch::Ok ? "ok" : "failed";
            } else {
                outcome = qor::app::parseCatalogue(body, vip, svip) ? "ok" : "failed";
            }
            outcome += ", " + std::to_string(vip.size() + svip.size()) + " products";
        });
        visit.join();
        const long peak = statusKb("VmHWM");
        const long after = statusKb("VmRSS");
        std::cout << "visit " << i << ": " << outcome << "; peak +" << mb(peak - before)
                  << " MB, held after +" << mb(after - before) << " MB\n";
    }
    return 0;
}
