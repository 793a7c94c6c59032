#include "transport/session/local_address.h"

namespace qor::udpcomm {

std::optional<LocalBind> defaultLocalBind() { return std::nullopt; }

}  // namespace qor::udpcomm
