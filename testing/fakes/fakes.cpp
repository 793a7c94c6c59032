// Anchors the header-only fakes in a library so they are compiled with our
// warnings even before a test includes them.
#include "testing/fakes/fake_interfaces.h"
#include "testing/fakes/manual_clock.h"
