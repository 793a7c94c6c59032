// Outside input of the application core: the route-list file, the settings
// file and its value codecs, UTF-8 text, reply JSON and base64, the product
// catalogue and the game configuration. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "app/content/catalogue.h"
#include "app/content/remote_config.h"
#include "app/input/base64_text.h"
#include "app/input/json_input.h"
#include "app/route_list.h"
#include "app/settings_store.h"
#include "app/text.h"

namespace {

// The JSON library's own reader as the application configures it: the
// verdict the scan must give.
bool libraryReads(const std::string& text) {
    Json::CharReaderBuilder builder;
    builder["stackLimit"] = qor::app::kJsonInputDepthLimit;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    try {
        return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    } catch (const Json::Exception&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 5) {
        case 0: {
            // Exactly the input's bytes on the heap, so any overread shows.
            auto* copy = new char[input.size() + 1];
            input.copy(copy, input.size());
            size_t routes = 0;
            qor::app::parseRouteList(copy, copy + input.size(), "cn", 1, 1,
                                     [&](const qor::app::RouteEntry& e, uint32_t, uint32_t) {
                                         // Every route handed on is a contiguous block.
                                         if ((e.hostMask & (e.hostMask + 1)) != 0) __builtin_trap();
                                         ++routes;
                                     });
            delete[] copy;
            break;
        }
        case 1: {
            const std::wstring text = qor::app::Utf8ToWide(input);
            // Valid text round-trips.
            if (qor::app::Utf8ToWide(qor::app::WideToUtf8(text)) != text) __builtin_trap();
            break;
        }
        case 2: {
            std::string bytes;
            if (qor::app::decodeBinaryText(qor::app::Utf8ToWide(input), bytes))
                qor::app::decodeMultiString(bytes);
            qor::app::decodeMultiString(input);
            break;
        }
        case 3: {
            // The catalogue and the game configuration through the readers
            // the window's workers call: a list or a refusal, never a throw.
            qor::app::VipProductList vip, svip;
            if (!qor::app::parseCatalogue(input, vip, svip) && (!vip.empty() || !svip.empty()))
                __builtin_trap();
            std::list<qor::app::GameEntry> games;
            qor::app::parseConfiguredGames(qor::app::Utf8ToWide(input), games);
            break;
        }
        default: {
            qor::app::UpdateInfo u;
            qor::app::ClusterNames names;
            const std::wstring text = qor::app::Utf8ToWide(input);
            qor::app::parseUpdateInfo(text, u);
            qor::app::parseClusterNames(text, names);
            qor::app::versionLess(input, "1.0.0");
            // Back-end replies: any bytes give a value or a failure, never
            // an exception.
            Json::Value value;
            std::string why;
            qor::app::parseJsonInput(input, value, why);
            // The scan reads every text as the library does.
            qor::app::JsonScan scan;
            if (qor::app::scanJsonInput(input, scan, why) != libraryReads(input)) __builtin_trap();
            qor::app::decodeBase64Text(input);
            break;
        }
    }
    return 0;
}
