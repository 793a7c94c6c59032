// DNS-leak filters over the process-wide filter engine.
#include "common/tunproxy/road/dns_filter.h"

#include <unistd.h>

#include <climits>
#include <cwchar>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/tunproxy/base/error.h"

namespace tunproxy {
namespace {

namespace df = qor::platform::dnsfilter;

// {2F660D7E-6A37-11E6-A181-001E8C6E04A2}, in the system's byte layout
// (first three groups little-endian).
constexpr df::Guid kSubLayerKey{
    {0x7E, 0x0D, 0x66, 0x2F, 0x37, 0x6A, 0xE6, 0x11, 0xA1, 0x81, 0x00, 0x1E, 0x8C, 0x6E, 0x04, 0xA2}};

// The mutex guards both other fields. The handle has a meaning only to the engine stored beside
// it, and 0 stands for no open session, so the two must change together under the lock.
struct WfpState {
    std::mutex m;
    std::shared_ptr<df::IFilterEngine> engine;  // set by wfp_load_procedures
    df::EngineHandle handle = 0;
};

WfpState& state() {
    static WfpState* s = new WfpState;  // never destroyed: used until exit
    return *s;
}

// Full path of the running executable, as a wide text; empty when unknown.
std::wstring module_file_name() {
    char path[PATH_MAX] = {};
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    std::wstring out;
    std::mbstate_t mb{};
    const char* p = path;
    const char* end = path + n;
    // Converts one multibyte character per turn. Each turn consumes at least one byte, even for
    // input that can't be converted, so the loop ends for any path.
    while (p < end) {
        wchar_t wc = 0;
        size_t used = std::mbrtowc(&wc, p, static_cast<size_t>(end - p), &mb);
        if (used == 0 || used == static_cast<size_t>(-1) || used == static_cast<size_t>(-2)) {
            // Not valid in the current locale: keep the byte as it is.
            wc = static_cast<unsigned char>(*p);
            used = 1;
            // After a failed conversion the shift state can't be relied on, so decoding starts
            // afresh at the next byte.
            mb = {};
        }
        out.push_back(wc);
        p += used;
    }
    return out;
}

// Adds the sublayer through a session of its own that is not dynamic, so it
// outlives this one.
df::Status add_persistent_sublayer(df::IFilterEngine& engine) {
    df::EngineHandle h = 0;
    df::Status st = engine.engineOpen(false, &h);
    if (st != df::kOk) return st;
    df::SubLayer layer;
    layer.key = kSubLayerKey;
    layer.displayName = L"Tunnel";
    layer.description = L"Tunnel";
    layer.flags = 0;
    layer.weight = 0x100;
    st = engine.subLayerAdd(h, layer);
    // The session is closed whether or not the add worked. The status returned is that of the add,
    // not of the close.
    engine.engineClose(h);
    return st;
}

// The caller must hold s.m. Clearing the handle makes a second call do nothing.
void close_locked(WfpState& s) {
    if (s.handle != 0 && s.engine) s.engine->engineClose(s.handle);
    s.handle = 0;
}

}  // namespace

const df::Guid WFP_SUBLAYER_KEY = kSubLayerKey;

// May be called again. When no engine is found, the one stored earlier stays in place, and while a
// session is open a new engine is not taken over although the result is still true.
bool wfp_load_procedures() {
    // The engine is a layer of this program, never a library found by name.
    auto engine = df::filterEngine();
    WfpState& s = state();
    std::lock_guard lock(s.m);
    if (!engine) {
        TUN_MSG(LOG_ERROR, "Can't get address for all WFP-related procedures.");
        return false;
    }
    // A session opened through an earlier engine stays with that engine.
    if (s.handle == 0) s.engine = std::move(engine);
    return true;
}

// Needs an earlier wfp_load_procedures that succeeded, or it returns false at once. The lock is
// held from start to end, so no other call here sees a session with only some of its filters.
bool wfp_block_outside_dns(uint32_t if_index) {
    WfpState& s = state();
    std::lock_guard lock(s.m);
    if (!s.engine) return false;
    df::IFilterEngine& engine = *s.engine;
    // One session at a time: a second block replaces the first.
    close_locked(s);

    if (debug_level_get() >= 4) TUN_MSG(LOG_SETUP_TRACE, "Opening WFP engine");
    df::EngineHandle h = 0;
    if (engine.engineOpen(true, &h) != df::kOk) {
        TUN_MSG(LOG_ERROR, "Can't open WFP engine");
        return false;
    }
    // Stored before the remaining steps, because cleanup closes the session through the state and
    // not through h.
    s.handle = h;

    // Gives back false so that a failing step can return its result directly. It uses close_locked
    // because the mutex is already held, and wfp_engine_close would lock it a second time.
    auto cleanup = [&] {
        close_locked(s);
        return false;
    };

    if (engine.subLayerGetByKey(h, kSubLayerKey) == df::kOk) {
        TUN_MSG(LOG_SETUP_TRACE, "Retrieved existing sublayer");
    } else {
        df::Status st = add_persistent_sublayer(engine);
        // An add that finds the key already there is as good as a new sublayer: another session
        // may have added it after the lookup above.
        if (st != df::kOk && st != df::kAlreadyExists) {
            TUN_MSG(LOG_ERROR, "Failed to add persistent sublayer (status = %lu)",
                    static_cast<unsigned long>(st));
            return cleanup();
        }
        TUN_MSG(LOG_SETUP_TRACE, "Added a persistent sublayer with pre-defined UUID");
    }

    if (debug_level_get() >= 1) TUN_MSG(1, "Blocking DNS using WFP");

    uint64_t luid = 0;
    if (engine.convertInterfaceIndexToLuid(if_index, &luid) != df::kOk) {
        TUN_MSG(LOG_ERROR, "Can't convert interface index to LUID");
        return cleanup();
    }
    if (debug_level_get() >= 4) TUN_MSG(LOG_SETUP_TRACE, "Tap Luid: %lld", static_cast<long long>(luid));

    std::vector<uint8_t> app_id;
    std::wstring self = module_file_name();
    // Without the program's identity the two permits for its own queries can't be built, so the
    // whole call fails before any filter is added.
    if (self.empty() || engine.appIdFromFileName(self, &app_id) != df::kOk) return cleanup();

    using Field = df::Condition::Field;
    // Each condition fills just the slot its field uses: the number for the port, the bytes for
    // the program, the 64-bit value for the adapter.
    df::Condition port{Field::RemotePort, 53, {}, 0};
    df::Condition app{Field::AppId, 0, app_id, 0};
    df::Condition tap{Field::LocalInterface, 0, {}, luid};
    struct Spec {
        const char* text;
        df::Layer layer;
        df::Action action;
        std::optional<uint8_t> weight;
        std::vector<df::Condition> conditions;
    };
    // Conditions in one filter are meant to hold together. A port 53 connection of another program
    // through the adapter fits a block and the permit of weight 14; through a different interface
    // it fits the block alone. This program's own connection fits the permit of weight 15 on
    // either path. The permits must outrank the blocks, which leave their weight to the engine.
    const Spec specs[] = {
        {"Permit Tunnel IPv4 DNS", df::Layer::ConnectV4, df::Action::Permit, 15, {port, app}},
        {"Permit Tunnel IPv6 DNS", df::Layer::ConnectV6, df::Action::Permit, 15, {port, app}},
        {"Block IPv4 DNS", df::Layer::ConnectV4, df::Action::Block, std::nullopt, {port}},
        {"Block IPv6 DNS", df::Layer::ConnectV6, df::Action::Block, std::nullopt, {port}},
        {"Permit IPv4 DNS queries from TAP", df::Layer::ConnectV4, df::Action::Permit, 14, {port, tap}},
        {"Permit IPv6 DNS queries from TAP", df::Layer::ConnectV6, df::Action::Permit, 14, {port, tap}},
    };
    for (const Spec& spec : specs) {
        df::Filter f;
        f.displayName = L"Tunnel";
        f.subLayerKey = kSubLayerKey;
        f.layer = spec.layer;
        f.action = spec.action;
        f.weight = spec.weight;
        f.conditions = spec.conditions;
        uint64_t id = 0;
        if (engine.filterAdd(h, f, &id) != df::kOk) {
            TUN_MSG(LOG_ERROR, "Can't add WFP filter");
            // Filters added in earlier turns belong to the same session, so closing it takes them
            // away too.
            return cleanup();
        }
        TUN_MSG(LOG_SETUP_TRACE, "Filter (%s) added with ID=%lld", spec.text, static_cast<long long>(id));
    }
    return true;
}

// Takes no lock of its own, since wfp_engine_close does and the mutex is not recursive.
bool wfp_uninit() {
    if (debug_level_get() >= 4) TUN_MSG(LOG_SETUP_TRACE, "Uninitializing WFP");
    wfp_engine_close();
    return true;
}

bool wfp_engine_open() {
    WfpState& s = state();
    std::lock_guard lock(s.m);
    return s.handle != 0;
}

void wfp_engine_close() {
    WfpState& s = state();
    std::lock_guard lock(s.m);
    close_locked(s);
}

std::vector<int> wfp_keep_alive_descriptors() {
    WfpState& s = state();
    // Holding the lock during the query keeps another thread from closing the session between the
    // check and the use of its handle.
    std::lock_guard lock(s.m);
    if (s.handle == 0 || !s.engine) return {};
    return s.engine->keepAliveDescriptors(s.handle);
}

}  // namespace tunproxy
