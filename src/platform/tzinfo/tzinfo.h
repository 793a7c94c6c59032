#pragma once
// The machine's time zone as the service expects it.

namespace qor::platform::tzinfo {

// Standard-time bias in minutes: UTC = local time + bias, so a zone 8 hours
// east of UTC gives -480. Summer time does not change it. Reads the zone
// (TZ or /etc/localtime) at every call.
int timezoneBiasMinutes();

}  // namespace qor::platform::tzinfo
