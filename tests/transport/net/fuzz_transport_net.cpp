// Datagrams and cache files reach the decipher-with-length path from the
// outside; server texts reach the URL splitters. Neither may crash, and the
// decipher may fail only with the pack codec's short-buffer value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transport/base/pack.h"
#include "transport/net/string_cipher.h"
#include "transport/net/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);
    qor::UrlParts parts;
    parts.parseUrl(in);
    (void)qor::urlHostPart(in);

    static const std::string key(32, 'f');
    std::string out;
    try {
        qor::aesCbcDecryptWithLength(out, key, in, "");
        if (out.size() > in.size()) std::abort();
    } catch (qor::PACKRETCODE code) {
        if (code != qor::PACKRET_SHORT_BUFFER) std::abort();
    }
    // Whatever goes in comes back out of a round trip.
    std::string enc, back;
    qor::aesCbcEncryptWithLength(enc, key, in, "iv");
    qor::aesCbcDecryptWithLength(back, key, enc, "iv");
    if (back != in) std::abort();
    return 0;
}
