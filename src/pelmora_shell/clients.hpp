#pragma once
// The build this desktop reports to the account service: a version string of
// the desktop and core packages and the platform's two names, never anything
// about the machine's user or their work. It travels in one request header
// with every usage-meter post, goes into the device label at sign-in and into
// the support report. The account service keeps the registry of the
// builds its accounts report (Clients).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/sql/schema.hpp"
#include "brindlecoast/service/storage/kernel.hpp"

namespace pelmora_shell::clients {

namespace core = brindlecoast::core;
namespace sql = brindlecoast::service::sql;
namespace storage = brindlecoast::service::storage;

// The request header that carries the client string.
inline constexpr std::string_view HEADER = "x-pelmora-client";

// "pelmora-desktop/<desktop version> (<sysname> <machine>; core <core version>)",
// the platform's names from uname(2) in ASCII lower case. The platform is
// asked on every call. A failing uname is an operating-system failure (core::IoFailure).
std::string describe();

// The form a client string must have to be recorded: 1 to 120 characters,
// each an ASCII letter or digit, a blank, or one of . _ ; : / ( ) + -
bool well_formed(std::string_view client);

// ---- The account service's registry ----------------------------------------------

// pelmora_clients (tenant, client, first_seen, last_seen), keyed by the pair.
const sql::Table& CLIENTS();

// The storage module "clients" (version 1: CLIENTS()), and its registration
// line for the account service's module list.
storage::kernel::Module module();
void install(storage::kernel::Kernel& kernel);

// Which builds each account runs: one row per account and client string,
// never deleted. No cache and no lock: each call is one transaction of the
// kernel's, under the account's tenant where it reads or writes one
// account's rows.
class Clients {
 public:
  // Attaches the clients module to `kernel` (Kernel::attach): the table is
  // made when the database lacks it, an existing one is left as it is and
  // recorded at version 1.
  explicit Clients(storage::kernel::Kernel& kernel);

  // Records one report at `now` (default the wall clock): a new pair is
  // inserted with both times, a known one gets `last_seen` = now, earlier or
  // not. An empty or malformed client string is dropped without a word.
  void seen(std::string_view tenant, std::string_view client, std::optional<double> now = std::nullopt) const;

  // The account's builds {tenant, client, first_seen, last_seen}, newest
  // `last_seen` first.
  std::vector<core::JsonObject> of(std::string_view tenant) const;

  // Accounts per client string among those that reported at or after
  // `since`, each counted once at its build with the latest report (the row
  // met first on equal times).
  std::map<std::string, std::int64_t> active(double since) const;

 private:
  storage::kernel::Kernel& kernel_;
};

}  // namespace pelmora_shell::clients
