/*
 * Turns a behaviour's text into a LoginBehaviour and puts it into effect on a core. Each kind acts
 * at a different place: a hook, the codes in the login table, or the handler of the login call.
 */
#include "testing/accessserver/login_behaviour.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <vector>

namespace qor::testsrv {

std::optional<LoginBehaviour> parseLoginBehaviour(const std::string& text) {
    LoginBehaviour b;
    if (text == "close") {
        b.kind = LoginBehaviour::Kind::Close;
        return b;
    }
    if (text == "fail") {
        b.kind = LoginBehaviour::Kind::Fail;
        return b;
    }
    const std::string prefix = "refuse=";
    if (text.rfind(prefix, 0) != 0) return std::nullopt;
    const std::string digits = text.substr(prefix.size());
    // strtoll would accept leading blanks and a sign, so "refuse=-5" is turned away here.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    // strtoll sets errno on overflow but does not clear it on success.
    errno = 0;
    char* end = nullptr;
    const long long code = std::strtoll(digits.c_str(), &end, 10);
    // Code 0 is a login that succeeded.
    if (errno != 0 || *end != '\0' || code == 0 || code > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    b.kind = LoginBehaviour::Kind::Refuse;
    b.code = static_cast<std::int32_t>(code);
    return b;
}

void applyLoginBehaviour(const LoginBehaviour& behaviour, AccessServerCore& core) {
    switch (behaviour.kind) {
        case LoginBehaviour::Kind::Answer:
            break;
        case LoginBehaviour::Kind::Close: {
            // Changes a copy and sets it back, so the other hooks, such as the echo, keep their
            // values.
            auto hooks = core.hooks();
            hooks.closeAfterLogin = true;
            core.setHooks(hooks);
            break;
        }
        case LoginBehaviour::Kind::Refuse: {
            // Only entries present now get the code; with an empty table this changes nothing.
            std::vector<LoginEntry> logins = core.logins();
            for (auto& e : logins)
                e.code = behaviour.code;
            core.setLogins(logins);
            break;
        }
        case LoginBehaviour::Kind::Fail:
            // Ignores the call's contents, so it needs no table entry.
            core.setHandler("qauth", [](const std::string&, RpcContext&) {
                return RpcOutcome{RpcOutcome::Kind::Fail, "login refused", false};
            });
            break;
    }
}

}  // namespace qor::testsrv
