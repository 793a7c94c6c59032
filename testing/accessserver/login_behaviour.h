#pragma once
// What the test access server does with logins, as a command line names it
// (qor_access_server --behaviour, qor_topology --access-behaviour): the
// behaviours the tests set on the core, for a run looked at by hand.

#include <cstdint>
#include <optional>
#include <string>

#include "testing/accessserver/server_core.h"

namespace qor::testsrv {

struct LoginBehaviour {
    enum class Kind {
        Answer,  // as the login table says
        Close,   // every session is closed right after its login is answered
        Refuse,  // the table's logins are answered with `code` (an unknown one still with 208)
        Fail,    // every login call is answered with a call failure
    };
    Kind kind = Kind::Answer;
    std::int32_t code = 0;
};

// "close", "refuse=CODE" (a decimal code other than 0) or "fail"; nullopt
// for anything else.
std::optional<LoginBehaviour> parseLoginBehaviour(const std::string& text);

// Sets it on a core whose logins are already given.
void applyLoginBehaviour(const LoginBehaviour& behaviour, AccessServerCore& core);

}  // namespace qor::testsrv
