#pragma once
// Signup attribution. Links to the public site may carry a ref code (for
// example "r-ClaudeCode-ab12"); the site keeps the first code a browser
// arrives with in a cookie, and when a Google sign-in creates an account the
// code is stored against it, once, with the time. A code names a post or
// link, never a person. The module keeps no state but its table; every call
// works on the caller's connection or engine and never begins or commits a
// transaction of its own.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/sql/engine.hpp"
#include "brindlecoast/service/sql/schema.hpp"
#include "brindlecoast/service/storage/kernel.hpp"

namespace pelmora_shell::signup_refs {

namespace core = brindlecoast::core;
namespace sql = brindlecoast::service::sql;
namespace storage = brindlecoast::service::storage;

// The table pelmora_signup_refs (tenant primary key, ref indexed, created).
const sql::Table& SIGNUP_REFS();

// The storage module "signup_refs" (version 1: SIGNUP_REFS()), and its
// registration line for the account service's module list.
storage::kernel::Module module();
void install(storage::kernel::Kernel& kernel);

// The attribution cookies, in the order they are consulted.
inline constexpr std::array<std::string_view, 2> COOKIES = {"pelmora_ref", "pelmora_ref_signin"};

// The longest code.
inline constexpr std::size_t MAX_REF = 64;

// Attaches the module to `kernel` (Kernel::attach): the table with its index
// is made when the database lacks it, an existing table is left as it is
// and recorded at version 1.
void ensure_table(storage::kernel::Kernel& kernel);

// `value` itself when the whole of it is 1 to 64 of [A-Za-z0-9_-]; nothing
// otherwise. Nothing is trimmed or folded: codes are case-sensitive.
std::optional<std::string> valid(std::optional<std::string_view> value);

// The first value of COOKIES that valid() accepts, or nothing: a malformed
// pelmora_ref does not hide a well-formed pelmora_ref_signin.
std::optional<std::string> from_cookies(const std::map<std::string, std::string>* cookies);

// Everything before the last "-"; a code without "-" is its own source.
std::string source_of(std::string_view ref);

// Stores `ref` for the just-created account `tenant` on `conn`, inside the
// caller's transaction, with `now` (the wall clock when absent) as its time.
// False without a query when the code is not valid, false when the account
// already has a row (the first code stays); true when a row was written. A
// racing insert for the same account fails on the primary key, unchanged.
bool record(sql::Connection& conn, std::string_view tenant, std::optional<std::string_view> ref,
            std::optional<double> now = std::nullopt);

// {"tenant", "ref", "created"} of the account's row, or nothing.
std::optional<core::JsonObject> of(sql::Connection& conn, std::string_view tenant);

// Ids per outbox query of by_ref: no list of values in a query is longer.
inline constexpr std::size_t CHUNK = 500;

// The report of the signups recorded at or after `since`:
// {"since", "sources": [{"source", "signups", "activated"}...],
//  "refs": [{"ref", "source", "signups", "activated"}...]}, each list by
// signups descending, then name by code point. An account is activated when
// the usage-meter outbox holds any row of it. Only reads.
core::JsonObject by_ref(sql::Connection& conn, double since);

}  // namespace pelmora_shell::signup_refs
