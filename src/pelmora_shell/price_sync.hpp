#pragma once
// The daily price sync of the account service: it reads the providers'
// published pricing pages, cross-checks every model against LiteLLM's public
// price list, applies new models and changes within 50% to the price table
// `pelmora_prices` (dated, so earlier usage keeps the price it had), holds
// larger or disputed changes for an operator, and mails the operators when
// something waits for them. `main` is the command `pelmora-price-sync`.
//
// Prices are US dollars per million tokens as doubles; times are seconds
// since the epoch as doubles, an `effective` of 0 meaning "any date".
//
// Pages come from outside: every reader is a single forward scan (no
// pattern rescans an unclosed tag), and a reading that is not a finite
// positive input price never becomes a model.

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/sql/engine.hpp"
#include "brindlecoast/service/sql/schema.hpp"
#include "brindlecoast/service/storage/kernel.hpp"

namespace pelmora_shell::price_sync {

namespace core = brindlecoast::core;
namespace sql = brindlecoast::service::sql;
namespace storage = brindlecoast::service::storage;

// ---- Page readers -----------------------------------------------------------

// One model's list prices as a page gives them.
struct ModelPrices {
  double input = 0;  // always a finite number above 0
  std::optional<double> output;
  std::optional<double> cached;
  std::optional<double> cache_write;
  friend bool operator==(const ModelPrices&, const ModelPrices&) = default;
};

// Model id to its prices; the first reading of an id wins.
using Prices = std::map<std::string, ModelPrices>;

// Longest model id kept, in characters (the table's column width).
inline constexpr std::size_t MAX_MODEL_ID = 120;

// A page whose data the reader refuses (malformed script data, nesting too
// deep); the run counts the page as unreadable.
class ReaderError : public core::Error {
 public:
  using core::Error::Error;
};

// A failed download. `kind` is "Timeout", "ConnectError" or
// "HTTPStatusError"; a body over MAX_BODY fails as a ReaderError.
class FetchError : public core::Error {
 public:
  FetchError(std::string kind, const std::string& message) : core::Error(message), kind_(std::move(kind)) {}
  const std::string& kind() const noexcept { return kind_; }

 private:
  std::string kind_;
};

inline constexpr std::string_view USER_AGENT = "pelmora-price-sync/1";
inline constexpr int MAX_REDIRECTS = 10;
inline constexpr double FETCH_TIMEOUT = 60.0;
inline constexpr std::size_t MAX_BODY = std::size_t{32} << 20;

// One GET with "User-Agent: pelmora-price-sync/1", following at most
// MAX_REDIRECTS redirects, each to https or to plain http on the loopback
// host, the whole exchange within `timeout` seconds; the final status must
// be 2xx. The body as UTF-8 text (invalid bytes become U+FFFD).
std::string _fetch(std::string_view url, double timeout = FETCH_TIMEOUT);

// The first dollar amount of a cell ("$", optional white space, digits,
// optionally "." and digits), or nothing.
std::optional<double> _money(std::optional<std::string_view> cell);

// Anthropic's pricing page: the first table with "Input" and "Output"
// header cells that gives at least one "Claude <Family> <version>" row.
Prices parse_anthropic(std::string_view page);

// OpenAI's pricing page: the standard tier of its TextTokenPricingTables
// script islands. ReaderError for opts or properties that are JSON but no
// object, for malformed pairs or rows, and for nesting too deep.
Prices parse_openai(std::string_view page);

// The island data with its (type, value) pairs decoded.
core::Json _devalue(const core::Json& value);

// LiteLLM's input price of `model` in dollars per million tokens, under the
// id, "anthropic/" + id or "openai/" + id, or nothing.
std::optional<double> cross_check(const core::Json* litellm, std::string_view model);

// ---- Price table ------------------------------------------------------------

inline constexpr int MIN_MODELS = 5;
inline constexpr double AUTO_CHANGE = 0.5;
inline constexpr double DISPUTE = 0.1;

// The sources, each overridable through the environment (a mirror, a test):
// PELMORA_PRICE_ANTHROPIC_URL, PELMORA_PRICE_OPENAI_URL, PELMORA_PRICE_LITELLM_URL.
std::string ANTHROPIC_URL();
std::string OPENAI_URL();
std::string LITELLM_URL();

// `pelmora_prices`.
const sql::Table& PRICES();

// The storage module "prices" (version 1: PRICES()), and its registration
// line for the account service's module list.
storage::kernel::Module module();
void install(storage::kernel::Kernel& kernel);

using Fetch = std::function<std::string(std::string_view url)>;

// One entry of the report's `applied` or `pending`.
struct Change {
  std::string model;
  double input = 0;
  std::optional<double> was;
  std::optional<double> change;
  std::optional<double> cross_check;
  std::string note;
};

// What one run found and did.
struct Report {
  double at = 0;
  std::vector<Change> applied;
  std::vector<Change> pending;
  std::int64_t unchanged = 0;
  std::vector<std::string> errors;
  std::int64_t applied_n = 0;
  std::int64_t pending_n = 0;
};

// The report as one JSON object, members in the report's order; a double
// with no JSON form (an overflowing change) as its text.
core::Json to_json(const Report& report);
// The report as the command prints it: indented by two spaces, ASCII only.
std::string report_text(const Report& report);

// The price sync over the account service's database. Row records are JSON
// objects of the eleven columns, null where a column is.
class PriceSync {
 public:
  // Attaches the prices module to `kernel` (Kernel::attach): `pelmora_prices`
  // with its index is made when the database lacks it, an existing table is
  // left as it is and recorded at version 1. Every read and write is a
  // transaction of the kernel's.
  explicit PriceSync(storage::kernel::Kernel& kernel, Fetch fetch = {},
                     const core::Clock& clock = core::system_clock());

  // Each model's latest active row (greatest effective, then id).
  std::map<std::string, core::JsonObject> current() const;
  // One pass of the sync; writes only with `apply`, in one transaction.
  Report run(bool apply = false) const;
  // Every active row.
  std::vector<core::JsonObject> current_rows() const;
  // The pending rows, ascending id.
  std::vector<core::JsonObject> pending() const;
  // Approves or rejects one pending row and returns it as it was before.
  // core::InvalidValue for an ID that is no whole number; core::MissingKey
  // "no pending price <ID as typed>" when that row is not pending, also when
  // another decision took it first.
  core::JsonObject decide(std::string_view row_id, bool approve) const;
  // The latest `fetched` of any row, or nothing for an empty table.
  std::optional<double> last_success() const;

  storage::kernel::Kernel& kernel;
  Fetch fetch;
  const core::Clock& clock;
};

// ---- Notice and command -----------------------------------------------------

// The operators' addresses: PELMORA_ADMIN_EMAILS split at commas, trimmed,
// empty pieces dropped.
std::vector<std::string> admin_emails();
// The notice's text for a report.
std::string notice_text(const Report& report);
// Mails the operators when something waits for them or a page was
// unreadable; a failed sending is dropped and the next recipient tried.
void _notify(const Report& report);

// The command: `pending`, `approve ID`, `reject ID`, else a run (applying
// with "--apply" among the words). Returns the exit status; errors go to
// `err` with status 1.
int main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

}  // namespace pelmora_shell::price_sync
