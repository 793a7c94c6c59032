/*
 * Fills the client description from one place: the app, model and platform values are fixed, while
 * the device id and Windows version are read at each call.
 */
#include "transport/base/client_info.h"

#include "imcommdata.pb.h"
#include "transport/base/settings.h"

namespace qor {

void fillClientInfo(com::qor::im::proto::ClientInfo& info) {
    info.set_device_id(deviceId());
    info.set_app_id(22);
    info.set_app_version("1.0.0");
    info.set_language("cn");
    info.set_device_model("PC");
    info.set_os_name("WIN");
    info.set_os_version(transportSettings().windowsVersion);
    info.set_platform(3);
}

}  // namespace qor
