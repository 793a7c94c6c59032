// Back-end call over HTTPS against the loopback test back end, and QR
// encoding of a payment link, each beside a reference measured in the same run.

#include <benchmark/benchmark.h>
#include <qrencode.h>

#include <memory>
#include <string>

#include "app/httprpc/rpc_http_proxy.h"
#include "platform/http/http_client.h"
#include "testing/backend/backend.h"
#include "ui/qr/qr_encoder.h"

namespace {

// A payment link of the usual size (WeChat code_url with an order id).
const std::string kPaymentLink = "weixin://wxpay/bizpayurl?pr=Xk3TqLm9aB&order=T20261214171523000123";

class Count final : public qor::AsyncRpcCallbackBase {
public:
    void onSuccess(const std::string&) override { ++ok; }
    void onFailure(int) override { ++failed; }
    int ok = 0, failed = 0;
};

qor::testing::Backend& backend() {
    static qor::testing::Backend b;
    return b;
}

void BM_RpcHttpsCall(benchmark::State& state) {
    auto proxy = qor::app::RpcHttpProxy::instance();
    qor::app::RpcHttpProxy::Options o;
    o.apiHost = backend().host();
    o.caFile = backend().caFile();
    proxy->configure(o);
    proxy->setUser(10001, "token-10001");
    auto cb = std::make_shared<Count>();
    for (auto _ : state)
        proxy->call("account.LogoutDevice", std::string("\x10\x91\x4e", 3), cb);
    if (cb->failed != 0) state.SkipWithError("calls failed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RpcHttpsCall)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Reference: a bare HTTPS GET of the catalogue through the same HTTP layer,
// also one connection per request.
void BM_BareHttpsGet(benchmark::State& state) {
    auto client = qor::platform::http::makeCurlClient();
    qor::platform::http::Request req;
    req.url = backend().url("/premium-new/windata.json");
    req.caFile = backend().caFile();
    for (auto _ : state) {
        auto got = qor::platform::http::fetch(*client, req);
        if (!got.result.ok()) state.SkipWithError("get failed");
        benchmark::DoNotOptimize(got.body.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareHttpsGet)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_QrEncodePaymentLink(benchmark::State& state) {
    for (auto _ : state) {
        qor::ui::QrEncoder enc;
        bool ok = enc.encodeData(qor::ui::QrEncoder::kLevelH, 0, true, -1, kPaymentLink.c_str(), 0);
        if (!ok) state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(enc.dark(0, 0));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QrEncodePaymentLink)->Unit(benchmark::kMicrosecond);

// Reference: libqrencode, same text, level H, smallest version, 8-bit hint.
void BM_LibqrencodePaymentLink(benchmark::State& state) {
    for (auto _ : state) {
        QRcode* code = QRcode_encodeString(kPaymentLink.c_str(), 0, QR_ECLEVEL_H, QR_MODE_8, 1);
        if (code == nullptr) state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(code->data);
        QRcode_free(code);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibqrencodePaymentLink)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
