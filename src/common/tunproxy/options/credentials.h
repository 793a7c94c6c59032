#pragma once
// A user name and password for a proxy, read from an authentication file or
// the console. Typed and read secrets are wiped from every work buffer once
// copied into the record.

#include <cstddef>

namespace tunproxy {

constexpr size_t USER_PASS_LEN = 128;

struct user_pass {
    bool defined = false;
    bool nocache = false;  // the credentials must not be kept between uses
    char username[USER_PASS_LEN] = {};
    char password[USER_PASS_LEN] = {};
};

// Flags of read_user_credentials.
constexpr unsigned GET_USER_PASS_MANAGEMENT = 0x01;  // no effect here
constexpr unsigned GET_USER_PASS_PASSWORD_ONLY = 0x04;
constexpr unsigned GET_USER_PASS_NEED_OK = 0x08;
constexpr unsigned GET_USER_PASS_PREVIOUS_CREDS_FAILED = 0x40;
constexpr unsigned GET_USER_PASS_DYNAMIC_CHALLENGE = 0x80;

// Fills a record that is not yet defined (returns true; every failure is
// fatal). auth_file "stdin" or null reads both values from the console.
bool read_user_credentials(user_pass* up, const char* auth_file, const char* prefix, unsigned flags);

// The process-wide record of the HTTP proxy client.
user_pass& proxy_credentials();
// Zeroes the process-wide record, keeping its no-cache flag.
void clear_proxy_credentials();
// Replaces the password of a defined, cacheable record with a token.
void credentials_set_token(user_pass* up, const char* token);
// Zeroes a whole record (secrets included).
void user_pass_wipe(user_pass* up);

}  // namespace tunproxy
