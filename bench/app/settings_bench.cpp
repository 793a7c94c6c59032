// "app.ini" load and save: the settings store as it is (one parse per store,
// one atomic write per save) against the per-key pattern it replaced, where
// every value was its own store: a whole-file read and parse for each read,
// and a read, parse, write, fsync and rename for each written key. Both
// sides run the same store code on the same file in the same run.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "app/constants.h"
#include "app/settings_store.h"
#include "app/text.h"
#include "app/token_protect.h"
#include "testing/appfakes/app_fakes.h"

namespace {

using namespace qor::app;

// A folder on the build's disk (fsync costs what it costs there).
struct Folder {
    // mkdtemp rewrites the X's in tmpl in place, and that name is relative, so the working
    // directory is put before it to make dir absolute. Both overrides are process-wide, so a
    // Folder has to exist before a context loads or saves, and two of them at once would redirect
    // each other.
    Folder() {
        char tmpl[] = "qor_settings_bench_XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) std::abort();
        dir = std::string(cwd) + "/" + tmpl;
        setExeDirectoryOverride(Utf8ToWide(dir));
        setTokenKeyPath(dir + "/token.key");
    }
    // Gives 0 when app.ini is missing, so a run that wrote nothing shows up as 0 in the counter.
    double iniKiB() const {
        struct stat st {};
        return ::stat((dir + "/app.ini").c_str(), &st) == 0 ? static_cast<double>(st.st_size) / 1024 : 0;
    }
    // The overrides are cleared before the folder goes, so later code is not left pointing at a
    // deleted path. The quotes keep a path with spaces as one argument to rm.
    ~Folder() {
        setExeDirectoryOverride(L"");
        setTokenKeyPath("");
        if (std::system(("rm -rf '" + dir + "'").c_str()) != 0) std::abort();
    }
    std::string dir;
};

// The server count is what scales the file; the rest is fixed. The uid is 2^53 + 1, the first
// whole number a double cannot hold, and the user number needs more than 32 bits. Servers are
// appended, so ctx should start without any for the count to be exact.
void fill(AppContext& ctx, int servers) {
    ctx.deviceId = "0000000d756e654749656e696c65746e0123456789";
    ctx.lastLoggedInUser = 13800138000;
    ctx.lastCountryCode = L"CN";
    ctx.countryCode = 86;
    ctx.uid = 9007199254740993;
    ctx.token = "tok-0123456789abcdef";
    for (int i = 0; i < servers; ++i)
        ctx.servers.push_back("udp://server-" + std::to_string(i) + ".example.net:443");
    ctx.updateInfo = UpdateInfo{L"1.0.1", L"2.0.0", L"new", L"https://d/", 0};
    ctx.games = {{L"g1", L"u1"}, {L"g2", L"u2"}};
}

// The replaced save: each key through a store of its own.
void savePerKey(const AppContext& c) {
    using namespace ini;
    const std::wstring path = getAppIniPath();
    // The store lives for one call: built from the path, given one key, committed, destroyed. The
    // auto parameter lets each lambda below be passed without a std::function.
    auto one = [&path](auto&& set) {
        CIniAppSettings s(path);
        set(s);
        s.Commit();
    };
    std::vector<std::wstring> list;
    for (const auto& s : c.servers)
        list.push_back(AnsiToWide(s));
    // When protectToken gives no value, an empty token is written and the remaining keys are still
    // saved.
    const std::string token = protectToken(c.token).value_or("");
    // Parallel lists: entry i of names and entry i of urls belong to the same game, so both must
    // be filled in the same order.
    std::vector<std::wstring> names, urls;
    for (const auto& g : c.games) {
        names.push_back(g.name);
        urls.push_back(g.url);
    }
    // From here on there is one commit per line, 19 for one save whatever the number of servers. A
    // key added here adds one more whole round to the per-key figure.
    one([&](IAppSettings& s) { s.SetString(kUser, kDeviceId, AnsiToWide(c.deviceId)); });
    one([&](IAppSettings& s) { s.SetInt64(kUser, kLastLoggedInUser, c.lastLoggedInUser); });
    one([&](IAppSettings& s) { s.SetString(kUser, kLastCountryCode, c.lastCountryCode); });
    one([&](IAppSettings& s) { s.SetInt(kUser, kLastCountryCodeData, c.countryCode); });
    one([&](IAppSettings& s) { s.SetString(kUser, kToken, AnsiToWide(token)); });
    one([&](IAppSettings& s) { s.SetMultiString(kUser, kServers, list); });
    one([&](IAppSettings& s) { s.SetInt64(kUser, kUid, c.uid); });
    // Flags are stored as 1 or 0, which suits both tests in loadPerKey: "> 0" here and "== 1" for
    // skipVersion.
    one([&](IAppSettings& s) { s.SetInt(kApp, kHidePrivacy, c.hidePrivacy ? 1 : 0); });
    one([&](IAppSettings& s) { s.SetInt64(kUpdate, kUpdateTime, c.updateTime()); });
    one([&](IAppSettings& s) { s.SetInt64(kUpdate, kSkipTime, c.skipTime); });
    one([&](IAppSettings& s) { s.SetInt(kUpdate, kSkipVersion, c.skipVersion ? 1 : 0); });
    one([&](IAppSettings& s) { s.SetString(kUpdate, kMinVersion, c.updateInfo.minVersion); });
    one([&](IAppSettings& s) { s.SetString(kUpdate, kMaxVersion, c.updateInfo.maxVersion); });
    one([&](IAppSettings& s) { s.SetString(kUpdate, kUpdateInfo, c.updateInfo.updateInfo); });
    one([&](IAppSettings& s) { s.SetString(kUpdate, kDownloadUrl, c.updateInfo.downloadUrl); });
    one([&](IAppSettings& s) { s.SetInt(kVpnConfig, kIsGameAcc, c.isGameAcc ? 1 : 0); });
    one([&](IAppSettings& s) { s.SetInt(kGames, kGameConfigVersion, c.gameConfigVersion); });
    one([&](IAppSettings& s) { s.SetMultiString(kGames, kGameName, names); });
    one([&](IAppSettings& s) { s.SetMultiString(kGames, kGameUrl, urls); });
}

// The replaced load: the section list and each key read by a store of its own.
void loadPerKey(AppContext& c) {
    using namespace ini;
    const std::wstring path = getAppIniPath();
    std::vector<std::wstring> names;
    // The names are not used afterwards; the call is made for its cost, as one of the 18 stores a
    // per-key load builds: this one, 7 strings, 9 integers and the server list.
    CIniAppSettings(path).GetSectionNames(names);
    // The store is a temporary that ends with the return statement, so nothing parsed is carried
    // over to the next key.
    auto str = [&path](const wchar_t* sec, const wchar_t* key, const wchar_t* def) {
        return CIniAppSettings(path).GetStringDefault(sec, key, def);
    };
    auto i64 = [&path](const wchar_t* sec, const wchar_t* key) {
        return CIniAppSettings(path).GetInt64Default(sec, key, 0);
    };
    c.deviceId = WideToAnsi(str(kUser, kDeviceId, L""));
    c.lastLoggedInUser = i64(kUser, kLastLoggedInUser);
    c.lastCountryCode = str(kUser, kLastCountryCode, L"");
    // Read as 64 bits and narrowed; the 86 written by fill fits easily.
    c.countryCode = static_cast<int32_t>(i64(kUser, kLastCountryCodeData));
    c.token = storedToken(WideToAnsi(str(kUser, kToken, L"")));
    std::vector<std::wstring> list;
    // The old list is cleared once the key has been read, so a file without it leaves c.servers as
    // it was.
    if (CIniAppSettings(path).TryGetMultiString(kUser, kServers, list)) {
        c.servers.clear();
        for (const auto& s : list)
            c.servers.push_back(WideToAnsi(s));
    }
    c.uid = i64(kUser, kUid);
    c.hidePrivacy = i64(kApp, kHidePrivacy) > 0;
    // The value is dropped; the read stays so that its cost is counted.
    i64(kUpdate, kUpdateTime);
    c.skipTime = i64(kUpdate, kSkipTime);
    // Unlike the "> 0" flags, a stored 2 would read as false here.
    c.skipVersion = i64(kUpdate, kSkipVersion) == 1;
    c.updateInfo.minVersion = str(kUpdate, kMinVersion, L"1.0.0");
    c.updateInfo.maxVersion = str(kUpdate, kMaxVersion, L"1.0.0");
    c.updateInfo.updateInfo = str(kUpdate, kUpdateInfo, L"");
    c.updateInfo.downloadUrl = str(kUpdate, kDownloadUrl, L"");
    c.isGameAcc = i64(kVpnConfig, kIsGameAcc) > 0;
    c.gameConfigVersion = static_cast<int32_t>(i64(kGames, kGameConfigVersion));
}

// folder is declared first and so destroyed last, after the context that saves into it. The file
// stays between iterations, so from the second one on each save replaces an existing file.
void BM_SaveAppIni(benchmark::State& state) {
    Folder folder;
    qor::appfakes::FakeServices fakes;
    AppContext ctx(fakes.services());
    fill(ctx, static_cast<int>(state.range(0)));
    const bool perKey = state.range(1) != 0;
    for (auto _ : state) {
        if (perKey) {
            savePerKey(ctx);
        } else if (!ctx.saveSettings()) {
            // SkipWithError does not leave a range-for loop by itself, hence the break.
            state.SkipWithError("save failed");
            break;
        }
    }
    state.counters["iniKiB"] = folder.iniKiB();
}
// Four runs: 300 and 5000 servers, each with perKey 0 and 1. Real time is used because waiting for
// fsync costs hardly any CPU time.
BENCHMARK(BM_SaveAppIni)
    ->ArgNames({"servers", "perKey"})
    ->ArgsProduct({{300, 5000}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The file is written once, by saveSettings, so both load patterns read identical content. Each
// iteration fills a fresh context, whose construction and destruction are timed on both sides.
void BM_LoadAppIni(benchmark::State& state) {
    Folder folder;
    qor::appfakes::FakeServices fakes;
    AppContext out(fakes.services());
    fill(out, static_cast<int>(state.range(0)));
    if (!out.saveSettings()) std::abort();
    const bool perKey = state.range(1) != 0;
    for (auto _ : state) {
        AppContext in(fakes.services());
        if (perKey)
            loadPerKey(in);
        else
            in.loadSettings();
        // Compares counts, not contents: a load that found no file would give 0 servers instead of
        // 300 or 5000 and must not pass for a fast one.
        if (in.servers.size() != out.servers.size()) {
            state.SkipWithError("load lost servers");
            break;
        }
    }
    state.counters["iniKiB"] = folder.iniKiB();
}
BENCHMARK(BM_LoadAppIni)
    ->ArgNames({"servers", "perKey"})
    ->ArgsProduct({{300, 5000}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
