#pragma once
// Pieces the inbox and the reconciliation share.

#include <string>
#include <string_view>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/sql/connection.hpp"

namespace brindlecoast::service::commerce {

// The member `name` of `object` when it is an object, else an empty one.
const core::JsonObject& member_object(const core::JsonObject& object, std::string_view name);

// Locks the tenant's row until the transaction on `c` ends and returns its
// id; Denied "unknown_tenant" (401) when there is none.
std::string lock_tenant(sql::Connection& c, std::string_view tenant);

// lock_tenant() queued to travel with the next statement (sql::Connection::
// defer), so that the reads that must follow the lock share its round trip:
// the tenant's row lands in `locked` once that statement has run, and
// locked_tenant() then reads it. Time under a tenant's lock is what bounds
// the deliveries of one tenant.
void defer_tenant_lock(sql::Connection& c, std::string_view tenant, sql::Result& locked);
std::string locked_tenant(const sql::Result& locked);

}  // namespace brindlecoast::service::commerce
