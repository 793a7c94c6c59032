#pragma once
// Two read-only views of an options record: every setting written to the
// log (verbosity 4 and above) and the main settings exported for scripts.

#include <cstdint>

namespace tunproxy {

struct options;
struct connection_entry;
struct http_proxy_options;
struct tap_options;
struct env_set;

constexpr unsigned SETTINGS_DUMP_FLAGS = 0x32000004u;

void settings_dump(const options* o);
void connection_profiles_dump(const options* o);
void connection_entry_dump(const connection_entry* ce);
void http_proxy_options_dump(const http_proxy_options* h);
void tap_options_dump(const tap_options* to);
void dhcp_addresses_dump(const uint32_t* addrs, const char* type, int count);

void settings_export(env_set* es, const options* o);
void connection_entry_export(env_set* es, const connection_entry* ce, int index);

}  // namespace tunproxy
