// qor-resolvguard: gives the resolver file back when the program that put
// the tunnel's in ends without doing so (platform/resolvconf/resolvguard.h).
// Started only by that program, with its job in a memory file and the
// descriptors it keeps named on the command line; nothing else starts it.
#include "platform/resolvconf/resolvguard.h"

int main(int argc, char** argv) {
    return qor::platform::resolvconf::guardProgramMain(argc, argv);
}
