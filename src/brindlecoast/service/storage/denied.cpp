/*
 * Hashes the key's bytes exactly as given, without trimming or case folding.
 */
#include "brindlecoast/service/storage/denied.hpp"

#include "brindlecoast/core/digest.hpp"

namespace brindlecoast::service::storage {

std::string key_digest(std::string_view raw) { return core::sha256_hex(raw); }

}  // namespace brindlecoast::service::storage
