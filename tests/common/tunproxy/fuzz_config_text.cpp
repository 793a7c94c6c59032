// Feeds arbitrary configuration bytes through the readers (the text reader
// and the file reader, over an in-memory file) and the option table: no
// crash, no leak, and the record's lists stay within their limits.
// Keywords that act on the process (files, folders, logs, commands, the
// environment, standalone actions) are outside the mask used here; names
// are never looked up.
#include <netdb.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/tunproxy/base/engine_hooks.h"
#include "common/tunproxy/options/config_read.h"
#include "common/tunproxy/base/error.h"
#include "common/tunproxy/base/misc.h"
#include "common/tunproxy/options/options.h"
#include "common/tunproxy/options/route_options.h"
#include "common/tunproxy/base/socket_addr.h"
#include "tests/common/tunproxy/support_fuzz_log.h"

namespace {

int numericOnly(const char* host, const addrinfo* hints, addrinfo** res) {
    addrinfo h = *hints;
    h.ai_flags |= AI_NUMERICHOST;
    return getaddrinfo(host, nullptr, &h, res) == 0 ? 0 : EAI_NONAME;
}

constexpr unsigned kMask =
    tunproxy::OPTION_CLASS_ALL &
    ~(tunproxy::OPTION_CLASS_INSTANCE | tunproxy::OPTION_CLASS_SCRIPT | tunproxy::OPTION_CLASS_SETENV);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = [] {
        tunproxy::fuzzing::logIntoOwnFolder();
        tunproxy::debug_level_set(0);
        tunproxy::engine_hooks_update([](tunproxy::engine_hooks& h) {
            h.resolver_lookup = numericOnly;
            h.resolver_sleep = nullptr;
            h.resolver_pending_signal = nullptr;
        });
        return true;
    }();
    (void)init;
    std::string text(reinterpret_cast<const char*>(data), size);
    // Two keywords end the process or reach the packet filter by design.
    if (text.find("mtu-disc") != std::string::npos || text.find("block-outside") != std::string::npos)
        return 0;
    // So do more routes than the list holds ("cannot add more than N
    // routes"): a route is a line of its own and the list holds 100 unless
    // max-routes (spelled with quotes or escapes too) makes it smaller.
    std::string bare;
    for (char ch : text)
        if (ch != '\\' && ch != '"' && ch != '\'') bare += ch;
    if (bare.find("max-routes") != std::string::npos ||
        std::count_if(text.begin(), text.end(), [](char ch) { return ch == '\n' || ch == '\r'; }) >= 99)
        return 0;
    auto check = [](const tunproxy::options& o) {
        if (o.remote_list && o.remote_list->len > tunproxy::OPTION_LIST_MAX) std::abort();
        if (o.connection_list && o.connection_list->len > tunproxy::OPTION_LIST_MAX) std::abort();
        if (o.routes && o.routes->n > o.routes->capacity) std::abort();
    };
    tunproxy::env_set* es = tunproxy::env_set_new();
    {
        tunproxy::options o;
        tunproxy::options_set_defaults(&o);
        tunproxy::config_text_read("[FUZZ]", &o, text.c_str(), 0, tunproxy::LOG_OPTIONS_ERROR, kMask, es);
        check(o);
        tunproxy::options_gc_free(&o);
    }
    // The same bytes as a file, NUL bytes included.
    const int fd = ::memfd_create("fuzz-config", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    if (size && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    {
        tunproxy::options o;
        tunproxy::options_set_defaults(&o);
        tunproxy::config_file_read(&o, path.c_str(), 0, "[FUZZ]", 0, tunproxy::LOG_OPTIONS_ERROR, kMask, es);
        check(o);
        tunproxy::options_gc_free(&o);
    }
    ::close(fd);
    tunproxy::env_set_free(es);
    return 0;
}
