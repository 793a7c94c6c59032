#pragma once
// The client description sent with every access login and every RPC envelope
// over the session, and the process-wide device id it carries.

#include <string>

namespace com::qor::im::proto {
class ClientInfo;
}

namespace qor {

// The process-wide device id; empty until the application sets it at
// start-up (before any session exists).
std::string& deviceId();

// Sets device_id, app_id 22, app_version "1.0.0", language "cn",
// device_model "PC", os_name "WIN", os_version (the windowsVersion setting)
// and platform 3; touches no other field.
void fillClientInfo(com::qor::im::proto::ClientInfo& info);

}  // namespace qor
