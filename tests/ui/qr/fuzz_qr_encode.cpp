// Arbitrary bytes through encodeData with parameters taken from the first
// bytes; a successful encoding must yield a consistent symbol.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "ui/qr/qr_encoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > 8000) return 0;
    int level = data[0] & 3;
    int version = data[1] % 41;
    bool allowLarger = (data[0] & 4) != 0;
    bool shiftJis = (data[0] & 8) != 0;
    int mask = static_cast<int>(data[2] % 9) - 1;
    auto enc = std::make_unique<qor::ui::QrEncoder>();
    enc->setShiftJisInput(shiftJis);
    // A NUL-terminated copy, so the "length 0 = up to the NUL" road is fuzzed too.
    std::string text(reinterpret_cast<const char*>(data + 3), size - 3);
    int length = (data[0] & 16) != 0 ? 0 : static_cast<int>(text.size());
    if (enc->encodeData(level, version, allowLarger, mask, text.c_str(), length)) {
        if (enc->version() < 1 || enc->version() > 40) abort();
        if (enc->symbolSize() != enc->version() * 4 + 17) abort();
        if (enc->maskNo() < 0 || enc->maskNo() > 7) abort();
        if (version != 0 && !allowLarger && enc->version() != version) abort();
        // Finder corner must be dark.
        if (!enc->dark(0, 0) || !enc->dark(enc->symbolSize() - 1, 0)) abort();
    }
    return 0;
}
