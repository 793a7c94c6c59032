/*
 * Supplies no session transport: the null makes allot return false.
 */
#include "rpc/allotresolver.h"

namespace qor {
std::shared_ptr<IAllotTransport> makeSessionAllotTransport() { return nullptr; }
}  // namespace qor
