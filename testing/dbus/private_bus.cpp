/*
 * Runs a dbus-daemon as a child process on a socket in a temporary folder and reports it ready
 * once a probe connection succeeds. start() writes the configuration, launches the daemon and
 * polls the socket; daemon_ being set marks the object as started, until kill() resets it. The
 * address is stored as the last step of a successful start and stays readable after kill().
 */
#include "testing/dbus/private_bus.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace qor::testing {

PrivateBus::~PrivateBus() {
    if (daemon_) daemon_->stop();
}

void PrivateBus::kill() {
    if (daemon_) daemon_->kill();
    daemon_.reset();
}

pid_t PrivateBus::pid() const {
    // Gives -1 before a start and after kill().
    return daemon_ ? daemon_->pid() : -1;
}

namespace {

bool acceptsConnections(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must fit with its terminating zero, so one exactly as long as the array is refused
    // too.
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

bool PrivateBus::start(Kind kind, std::string& error) {
    // The comma expression sets the reason and returns false in one statement.
    if (daemon_) return error = "already started", false;
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) return error = "dbus-daemon is not installed", false;
    dir_ = std::make_unique<support::TempDir>("private-bus");
    const std::string socket = dir_->path() + "/bus_socket";
    const std::string config = dir_->path() + "/bus.conf";
    support::writeFile(
        config,
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>" +
            std::string(kind == Kind::System ? "system" : "session") + "</type><listen>unix:path=" + socket +
            "</listen><auth>EXTERNAL</auth>"
            "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
            "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/></policy>"
            "</busconfig>\n");
    process::ProcessSetup setup;
    // With --nofork the daemon stays the direct child, so pid() and the signals reach the daemon
    // itself.
    setup.argv = {"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile"};
    // From here on daemon_ stays set even if a later step fails, so another attempt needs kill()
    // first.
    daemon_ = std::make_unique<process::Process>(setup);
    if (!daemon_->started()) return error = "dbus-daemon did not start: " + daemon_->failure(), false;
    // The socket file appears at bind, before the daemon listens: ready is
    // when a connection is accepted.
    if (!support::eventually([&] { return acceptsConnections(socket); }, std::chrono::seconds(5)))
        return error = "dbus-daemon accepts no connection on its socket", false;
    address_ = "unix:path=" + socket;
    return true;
}

}  // namespace qor::testing
