/*
 * Fixes a compactor's idle lifetime at construction; it cannot change afterwards.
 */
#include "brindlecoast/service/compaction.hpp"

namespace brindlecoast::service::compaction {

Compactor::Compactor(double ttl_seconds) : ttl(ttl_seconds) {}

}  // namespace brindlecoast::service::compaction
