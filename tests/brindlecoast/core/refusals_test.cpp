/*
 * Guards the refusal codes of the whole program: their spelling, their uniqueness, their status
 * range, and that a Refusal carries the code and status of its entry. Static assertions fix what a
 * refusal can be built from, and the tests walk one shared list of the modules' tables. That list
 * is written by hand, so another test scans the source tree and compares the headers it finds with
 * the listed ones. A new table therefore needs both an include and a row here. The scan needs
 * PELMORA_SOURCE_DIR to be set.
 */
#include "brindlecoast/core/refusals.hpp"

#include "brindlecoast/service/api/refusals.hpp"
#include "brindlecoast/service/auth/refusals.hpp"
#include "brindlecoast/service/billing/refusals.hpp"
#include "brindlecoast/service/commerce/refusals.hpp"
#include "brindlecoast/service/components_api/refusals.hpp"
#include "brindlecoast/service/control/catalogs_refusals.hpp"
#include "brindlecoast/service/control/plane_refusals.hpp"
#include "brindlecoast/service/durable/refusals.hpp"
#include "brindlecoast/service/engine/refusals.hpp"
#include "brindlecoast/service/identity/refusals.hpp"
#include "brindlecoast/service/learning/refusals.hpp"
#include "brindlecoast/service/mcp_gateway_client/refusals.hpp"
#include "brindlecoast/service/mcp_gateway_oauth/refusals.hpp"
#include "brindlecoast/service/oauth_vault/refusals.hpp"
#include "brindlecoast/service/operations/refusals.hpp"
#include "brindlecoast/service/pilots/refusals.hpp"
#include "brindlecoast/service/providers/refusals.hpp"
#include "brindlecoast/service/resilience/refusals.hpp"
#include "brindlecoast/service/scim/refusals.hpp"
#include "brindlecoast/service/scim_api/refusals.hpp"
#include "brindlecoast/service/storage/kernel/refusals.hpp"
#include "brindlecoast/service/storage/refusals.hpp"
#include "brindlecoast/standalone/server/refusals.hpp"
#include "pelmora_shell/authorization/refusals.hpp"
#include "pelmora_shell/orgs/refusals.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace brindlecoast::core {
namespace {

namespace fs = std::filesystem;

// A refusal comes from a table entry only: neither a refusal nor an entry can
// be made from a text, so an unlisted or computed code does not compile.
static_assert(!std::is_constructible_v<Refusal, std::string>);
static_assert(!std::is_constructible_v<Refusal, const char*>);
static_assert(!std::is_constructible_v<Refusal, std::string, int>);
// An entry cannot be built directly from a text and a status here, which is why the source scan
// below looks for calls of table_entry( instead.
static_assert(!std::is_constructible_v<RefusalCode, const char*, int>);
// Keeps the negative checks meaningful: a Refusal that could not be constructed at all would pass
// those too.
static_assert(std::is_constructible_v<Refusal, const RefusalCode&>);

struct Table {
  // Also the key for the source scan, so it must equal the file's path exactly, with forward
  // slashes.
  std::string_view header;  // under src/
  // Views the module's entries without copying them.
  std::span<const RefusalCode> entries;
};

// Every module's table and core's own.
const std::vector<Table>& tables() {
  // Built on the first call, which comes from a running test, and then shared by all of them. Row
  // order matters only for which table a duplicate is reported against first.
  static const std::vector<Table> all{
    {"brindlecoast/core/refusals.hpp", Refusals::all},
    {"brindlecoast/service/api/refusals.hpp", brindlecoast::service::api::refusals::all},
    {"brindlecoast/service/auth/refusals.hpp", brindlecoast::service::auth::refusals::all},
    {"brindlecoast/service/billing/refusals.hpp", brindlecoast::service::billing::refusals::all},
    {"brindlecoast/service/commerce/refusals.hpp", brindlecoast::service::commerce::refusals::all},
    {"brindlecoast/service/components_api/refusals.hpp", brindlecoast::service::components_api::refusals::all},
    {"brindlecoast/service/control/catalogs_refusals.hpp", brindlecoast::service::control::catalogs::refusals::all},
    {"brindlecoast/service/control/plane_refusals.hpp", brindlecoast::service::control::refusals::all},
    {"brindlecoast/service/durable/refusals.hpp", brindlecoast::service::durable::refusals::all},
    {"brindlecoast/service/engine/refusals.hpp", brindlecoast::service::engine::refusals::all},
    {"brindlecoast/service/identity/refusals.hpp", brindlecoast::service::identity::refusals::all},
    {"brindlecoast/service/learning/refusals.hpp", brindlecoast::service::learning::refusals::all},
    {"brindlecoast/service/mcp_gateway_client/refusals.hpp", brindlecoast::service::mcp_gateway::refusals::all},
    {"brindlecoast/service/mcp_gateway_oauth/refusals.hpp", brindlecoast::service::mcp_gateway::oauth::refusals::all},
    {"brindlecoast/service/oauth_vault/refusals.hpp", brindlecoast::service::oauth_vault::refusals::all},
    {"brindlecoast/service/operations/refusals.hpp", brindlecoast::service::operations::refusals::all},
    {"brindlecoast/service/pilots/refusals.hpp", brindlecoast::service::pilots::refusals::all},
    {"brindlecoast/service/providers/refusals.hpp", brindlecoast::service::providers::refusals::all},
    {"brindlecoast/service/resilience/refusals.hpp", brindlecoast::service::resilience::refusals::all},
    {"brindlecoast/service/scim/refusals.hpp", brindlecoast::service::scim::refusals::all},
    {"brindlecoast/service/scim_api/refusals.hpp", brindlecoast::service::scim_api::refusals::all},
    {"brindlecoast/service/storage/kernel/refusals.hpp", brindlecoast::service::storage::kernel::refusals::all},
    {"brindlecoast/service/storage/refusals.hpp", brindlecoast::service::storage::refusals::all},
    {"brindlecoast/standalone/server/refusals.hpp", brindlecoast::standalone::server::refusals::all},
    {"pelmora_shell/authorization/refusals.hpp", pelmora_shell::authorization::refusals::all},
    {"pelmora_shell/orgs/refusals.hpp", pelmora_shell::orgs::refusals::all},
  };
  return all;
}

// A file that cannot be opened gives an empty string; for a listed table this shows up as a name
// missing from the scan.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(RefusalTable, EveryCodeIsSnakeCaseAndEveryStatusAClientOrServerError) {
  for (const Table& table : tables()) {
    for (const RefusalCode& entry : table.entries) {
      const std::string_view code = entry.code();
      // An assertion that ends the test, because front() and back() on an empty view are
      // undefined.
      ASSERT_FALSE(code.empty()) << table.header;
      EXPECT_NE(code.front(), '_') << code;
      EXPECT_NE(code.back(), '_') << code;
      // These four are error types that the SCIM protocol itself spells in camel case. They skip
      // only the alphabet check; the underscore and status checks still apply to them.
      const bool scim_type = code == "invalidFilter" || code == "invalidPath" || code == "invalidSyntax" ||
                             code == "invalidValue";
      if (!scim_type) {
        // npos means that no character falls outside the set. A code like invalidFilter would stop
        // at index 7, the capital F.
        EXPECT_EQ(code.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string_view::npos) << code;
      }
      EXPECT_GE(entry.status(), 400) << code;
      EXPECT_LE(entry.status(), 599) << code;
    }
  }
}

TEST(RefusalTable, CodesAreUniqueAcrossEveryModulesTable) {
  // Maps each code to the header that declared it first. Keys and values are views into the
  // entries and the static list, so both must outlive the map.
  std::map<std::string_view, std::string_view> owner;
  for (const Table& table : tables()) {
    for (const RefusalCode& entry : table.entries) {
      // On a duplicate, emplace leaves the first owner in place and returns its position, so the
      // message names the earlier table and then the current one.
      const auto [at, fresh] = owner.emplace(entry.code(), table.header);
      EXPECT_TRUE(fresh) << entry.code() << " is in " << at->second << " and in " << table.header;
    }
  }
  // The one code with a second status is an entry beside its table, not in it.
  EXPECT_EQ(owner.at("billing_customer_not_bound"), "brindlecoast/service/commerce/refusals.hpp");
  // Same code, but 422 against the table's 404. Listed in the table, this entry would fail the
  // uniqueness check above.
  EXPECT_EQ(brindlecoast::service::commerce::refusals::billing_customer_not_bound_event.status(), 422);
  EXPECT_EQ(brindlecoast::service::commerce::refusals::billing_customer_not_bound.status(), 404);
}

// The list above is every table there is, and no code is made outside a
// table: a new module's table that this test does not read would let a code
// be declared twice unseen.
TEST(RefusalTable, EveryTableInTheSourcesIsReadHere) {
  const char* source = std::getenv("PELMORA_SOURCE_DIR");
  // Must end the test here, since a path cannot be built from a null pointer.
  ASSERT_NE(source, nullptr) << "PELMORA_SOURCE_DIR names the source tree";
  // Sets, so neither the order of the rows nor the order of the directory walk affects the
  // comparison.
  std::set<std::string> listed;
  for (const Table& table : tables()) listed.emplace(table.header);
  std::set<std::string> found;
  const fs::path src = fs::path(source) / "src";
  for (const auto& file : fs::recursive_directory_iterator(src)) {
    if (!file.is_regular_file()) continue;
    const std::string ext = file.path().extension().string();
    if (ext != ".hpp" && ext != ".cpp" && ext != ".cxx") continue;
    // The generic form has forward slashes on every platform, as the listed headers do.
    const std::string name = fs::relative(file.path(), src).generic_string();
    const std::string text = read(file.path());
    // Core's header is treated apart: it is searched for neither marker, and its name is added
    // after the loop.
    const bool core = name == "brindlecoast/core/refusals.hpp";
    // A plain text match, so a table is found only when the macro name, the parenthesis and the
    // PELMORA_ prefix of its argument are written together without a space or line break.
    if (!core && text.find("PELMORA_REFUSAL_TABLE(PELMORA_") != std::string::npos) found.insert(name);
    // Asked after the insertion above, so a file that declares a table may also call table_entry(.
    const bool table = found.count(name) != 0;
    if (!core && !table) {
      EXPECT_EQ(text.find("table_entry("), std::string::npos) << name << " makes a refusal code outside a table";
    }
  }
  found.insert("brindlecoast/core/refusals.hpp");
  // Fails in both directions: for a table in the sources without a row here, and for a row whose
  // header no longer declares a table.
  EXPECT_EQ(found, listed);
}

TEST(Refusal, IsAnErrorWithTheEntrysCodeAndStatus) {
  for (const Table& table : tables()) {
    for (const RefusalCode& entry : table.entries) {
      const Refusal refusal(entry);
      // Code and text are read through the base class, as a handler that catches Error would see
      // them; the status is read from Refusal itself.
      const Error& error = refusal;
      EXPECT_EQ(error.code(), entry.code());
      EXPECT_STREQ(error.what(), entry.code());
      EXPECT_EQ(refusal.status(), entry.status()) << entry.code();
    }
  }
  // The loop only compares a refusal with its own entry, so a wrong status in a table would pass
  // there. These two lines pin actual numbers.
  EXPECT_EQ(brindlecoast::service::storage::refusals::request_rate_limit.status(), 429);
  EXPECT_EQ(brindlecoast::service::durable::refusals::shared_cache_disabled.status(), 403);
}

}  // namespace
}  // namespace brindlecoast::core
