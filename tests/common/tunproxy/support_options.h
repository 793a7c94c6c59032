#pragma once
// Helpers of the option tests: an options record in a fixture and the
// count of a text in the log.

#include <netdb.h>

#include <string>

#include "common/tunproxy/options/config_read.h"
#include "common/tunproxy/base/misc.h"
#include "common/tunproxy/options/options.h"

namespace tunproxy::testing {

struct OptionsRecord {
    options o;
    env_set* es = env_set_new();
    OptionsRecord() { options_set_defaults(&o); }
    ~OptionsRecord() {
        options_gc_free(&o);
        env_set_free(es);
    }
    OptionsRecord(const OptionsRecord&) = delete;
    OptionsRecord& operator=(const OptionsRecord&) = delete;
    // Reads text as a configuration file body would be read.
    void read(const std::string& text, unsigned mask = OPTION_CLASS_ALL,
              unsigned msglevel = 0x8000u | 0x40u) {
        config_text_read("[TEST]", &o, text.c_str(), 0, msglevel, mask, es);
    }
};

// A resolver hook that only reads numeric addresses: the option tests never
// reach a real name server.
inline int numericLookup(const char* host, const addrinfo* hints, addrinfo** res) {
    addrinfo h = *hints;
    h.ai_flags |= AI_NUMERICHOST;
    return getaddrinfo(host, nullptr, &h, res) == 0 ? 0 : EAI_NONAME;
}

inline int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

}  // namespace tunproxy::testing
