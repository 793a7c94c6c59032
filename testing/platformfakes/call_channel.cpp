/*
 * Answers calls from a test's script and logs each request, with one mutex over script and log so
 * that calls may come from several threads.
 */
#include "testing/platformfakes/call_channel.h"

namespace qor::platformfakes {

namespace ph = platform::privhelper;

void ScriptedChannel::setScript(Script script) {
    std::lock_guard lock(m_);
    script_ = std::move(script);
}

ph::Answer ScriptedChannel::call(const ph::Fields& request, int fd) {
    // The script runs on a copy, outside the lock, so it may itself call sent() or setScript()
    // without deadlock.
    Script script;
    {
        std::lock_guard lock(m_);
        sent_.push_back({request, fd >= 0});
        script = script_;
    }
    return script ? script(request) : ok();
}

std::vector<ScriptedChannel::Sent> ScriptedChannel::sent() const {
    std::lock_guard lock(m_);
    return sent_;
}

// Forgets the log only; the script stays in force.
void ScriptedChannel::clear() {
    std::lock_guard lock(m_);
    sent_.clear();
}

ph::Answer ScriptedChannel::ok(ph::Fields fields, int fd) {
    ph::Answer a;
    a.reply = {ph::ReplyKind::Ok, std::move(fields)};
    a.fd.reset(fd);
    return a;
}

ph::Answer ScriptedChannel::refused(const std::string& why) {
    ph::Answer a;
    a.reply = {ph::ReplyKind::Refused, {why}};
    return a;
}

ph::Answer ScriptedChannel::failed(const std::string& status) {
    ph::Answer a;
    a.reply = {ph::ReplyKind::Failed, {status}};
    return a;
}

ph::Answer ScriptedChannel::lost() {
    ph::Answer a;
    a.lost = true;
    // The reply is also Failed, so code that ignores the lost flag still sees a failure.
    a.reply = {ph::ReplyKind::Failed, {"32", "helper channel: lost"}};
    return a;
}

}  // namespace qor::platformfakes
