// The daily run: read both pages, decide every model, write in one
// transaction.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <set>

#include "brindlecoast/core/text.hpp"
#include "pelmora_shell/pricing.hpp"
#include "pelmora_shell/price_sync.hpp"

namespace pelmora_shell::price_sync {

namespace {

// Statements bind at most this many rows at once, well inside SQLite's limit
// of bound parameters; they all run in the one transaction.
constexpr std::size_t kBatch = 500;
// Both limits count characters, not bytes, and take effect through cut().
constexpr std::size_t kMaxError = 300;
constexpr std::size_t kMaxSource = 200;

// A variable that is set but empty counts as unset and gives the fallback.
std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

// Keeps a reading together with the address it was read from, because the readings of both pages
// end up in one map.
struct Parsed {
  ModelPrices prices;
  std::string source;
};

struct NewRow {
  std::string model;
  ModelPrices prices;
  std::string source;
  double effective = 0;
  std::string status;
  std::string note;
};

// "%.4g" as printf writes it: "3", "0.075", "1.25e-05", "inf", "nan".
std::string g4(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.4g", value);
  return buffer;
}

// Invalid UTF-8 is repaired before slicing, so that the cut falls between whole characters.
std::string cut(std::string message, std::size_t characters) {
  if (!core::text::is_valid(message)) message = core::text::decode_utf8_replace(message);
  return std::string(core::text::slice(message, 0, characters));
}

// "?, ?, ..." for `count` markers.
std::string markers(std::size_t count, std::string_view one) {
  // The same helper builds lists of ids and whole VALUES tuples: a count of 3 with "?" gives "?,
  // ?, ?".
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += ", ";
    out += one;
  }
  return out;
}

sql::Value optional_value(const std::optional<double>& value) { return value ? sql::Value(*value) : sql::Value(); }

// The order of the steps matters: older pending rows are rejected before the new ones go in. The
// other way round, the UPDATE would match the rows just inserted and reject them too. One
// transaction holds all batches, so a failure cannot leave a model with its old proposal rejected
// and no new one.
void write(storage::kernel::Kernel& kernel, double now, const std::vector<NewRow>& rows,
           const std::vector<std::int64_t>& confirmed) {
  // Only models that get a new pending row lose their older one; a proposal for any other model
  // keeps waiting.
  std::vector<std::string> held;
  for (const NewRow& row : rows)
    if (row.status == "pending") held.push_back(row.model);
  kernel.tx([&](sql::Connection& c) {
    // With kBatch at 500, 1200 models go out as 500, 500 and 200.
    for (std::size_t at = 0; at < held.size(); at += kBatch) {
      const std::size_t n = std::min(kBatch, held.size() - at);
      sql::Params params = sql::Params::positional({});
      for (std::size_t i = 0; i < n; ++i) params.add(held[at + i]);
      c.execute("UPDATE pelmora_prices SET status = 'rejected', note = 'superseded by a newer reading' "
                "WHERE status = 'pending' AND model IN (" + markers(n, "?") + ")",
                params);
    }
    for (std::size_t at = 0; at < rows.size(); at += kBatch) {
      const std::size_t n = std::min(kBatch, rows.size() - at);
      sql::Params params = sql::Params::positional({});
      for (std::size_t i = 0; i < n; ++i) {
        const NewRow& row = rows[at + i];
        // Values bind by position, so these ten calls must keep the order of the column list and
        // match the ten markers in each tuple.
        params.add(row.model);
        params.add(row.prices.input);
        params.add(optional_value(row.prices.cached));
        params.add(optional_value(row.prices.cache_write));
        params.add(optional_value(row.prices.output));
        params.add(row.source);
        params.add(now);
        params.add(row.effective);
        params.add(row.status);
        params.add(row.note);
      }
      c.execute("INSERT INTO pelmora_prices (model, input, cached, cache_write, output, source, fetched, "
                "effective, status, note) VALUES " + markers(n, "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                params);
    }
    for (std::size_t at = 0; at < confirmed.size(); at += kBatch) {
      const std::size_t n = std::min(kBatch, confirmed.size() - at);
      // The time goes in first because the marker in SET comes before those in IN.
      sql::Params params = sql::Params::positional({now});
      for (std::size_t i = 0; i < n; ++i) params.add(confirmed[at + i]);
      c.execute("UPDATE pelmora_prices SET fetched = ? WHERE id IN (" + markers(n, "?") + ")", params);
    }
  });
}

}  // namespace

std::string ANTHROPIC_URL() {
  return env_or("PELMORA_PRICE_ANTHROPIC_URL", "https://docs.anthropic.com/en/docs/about-claude/pricing");
}
std::string OPENAI_URL() { return env_or("PELMORA_PRICE_OPENAI_URL", "https://platform.openai.com/docs/pricing"); }
std::string LITELLM_URL() {
  return env_or("PELMORA_PRICE_LITELLM_URL",
                "https://raw.githubusercontent.com/BerriAI/litellm/main/model_prices_and_context_window.json");
}

// Without apply the run still fetches, decides and fills the report, but writes nothing; "applied"
// then lists what an applying run would have written as active.
Report PriceSync::run(bool apply) const {
  // The clock is read once, so the report and the rows written by this run carry the same time.
  const double now = clock.wall();
  Report report;
  report.at = now;
  std::map<std::string, Parsed> parsed;

  struct Source {
    const char* name;
    std::string url;
    Prices (*reader)(std::string_view);
  };
  const Source sources[] = {{"anthropic", ANTHROPIC_URL(), parse_anthropic}, {"openai", OPENAI_URL(), parse_openai}};
  // A source that fails adds one error and is skipped, so the other page's prices are still
  // processed.
  for (const Source& source : sources) {
    Prices models;
    try {
      models = source.reader(fetch(source.url));
    } catch (const std::bad_alloc&) {
      // This must come before the std::exception handler, which would otherwise turn running out
      // of memory into a mere reader error.
      throw;
    } catch (const FetchError& e) {
      report.errors.push_back(cut(std::string(source.name) + ": " + e.kind() + ": " + e.what(), kMaxError));
      continue;
    } catch (const std::exception& e) {
      report.errors.push_back(cut(std::string(source.name) + ": ReaderError: " + e.what(), kMaxError));
      continue;
    }
    // Too few models discards the whole source, including those that were read, since a partly
    // understood page may hold wrong prices as well.
    if (models.size() < static_cast<std::size_t>(MIN_MODELS)) {
      report.errors.push_back(std::string(source.name) + ": only " + std::to_string(models.size()) +
                              " models read; page layout may have changed");
      continue;
    }
    // The address is a record of where a price came from; one too long for
    // its column is kept cut, the same on either database.
    const std::string where = cut(source.url, kMaxSource);
    // If both pages give the same id, the later source in the array replaces the earlier reading.
    for (auto& [id, prices] : models) parsed[id] = Parsed{prices, where};
  }

  std::optional<core::Json> litellm;
  try {
    litellm = core::loads(fetch(LITELLM_URL()));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    // The cross-check is optional: without it no reading is disputed.
    litellm.reset();
  }

  const std::map<std::string, core::JsonObject> known_rows = current();
  std::vector<NewRow> rows;
  std::vector<std::int64_t> confirmed;
  for (const auto& [model, p] : parsed) {
    const double price = p.prices.input;
    const auto known = known_rows.find(model);
    std::optional<double> old;
    // A price in the table wins over the built-in one, which serves only models without a current
    // row.
    if (known != known_rows.end()) {
      old = known->second.at("input").to_double();
    } else {
      old = pricing::builtin_price(model);
    }
    const std::optional<double> check = cross_check(litellm ? &*litellm : nullptr, model);
    // The allowed gap scales with the price just read: at 3, the check may differ by up to 3 *
    // DISPUTE. Without a check value nothing is disputed.
    const bool disputed = check && std::fabs(*check - price) > DISPUTE * std::max(price, 1e-09);
    // The small tolerance keeps rounding in the doubles from passing as a price change.
    const bool same = old && std::fabs(price - *old) <= 1e-09;
    std::optional<double> change;
    // A signed fraction of the old price: 4 to 3 gives -0.25. It stays empty without an old price
    // or with an old price of 0, which cannot be divided by.
    if (old && *old != 0) change = (price - *old) / *old;

    NewRow row{model, p.prices, p.source, 0.0, "active", ""};
    std::vector<Change>* entries = nullptr;
    // This test comes first, so a stored price that is read again is confirmed even when the
    // cross-check disagrees. Such a row only gets a new fetched time, and no new row is added.
    if (same && known != known_rows.end()) {
      confirmed.push_back(known->second.at("id").as_int());
      ++report.unchanged;
      continue;
    }
    // Here the model has no current row and matches its built-in price. A row is inserted, but it
    // counts as unchanged and entries stays null, so neither list shows it.
    if (same && !disputed) {
      row.note = "recorded (same as built-in)";
      ++report.unchanged;
    } else if (disputed) {
      // A dispute holds the price back whatever the size of the change, even for a new model or
      // one equal to its built-in price.
      row.status = "pending";
      row.effective = now;
      row.note = "cross-check disagrees: LiteLLM " + g4(*check);
      entries = &report.pending;
    } else if (change && std::fabs(*change) > AUTO_CHANGE) {
      row.status = "pending";
      row.effective = now;
      row.note = "change over 50%";
      entries = &report.pending;
    } else if (!old) {
      // With no old price there is no change to measure, so only a dispute can hold a new model
      // back. Its effective time stays 0.0, unlike that of a changed price.
      row.note = "new model";
      entries = &report.applied;
    } else {
      row.effective = now;
      row.note = "price changed";
      entries = &report.applied;
    }
    // The entry copies row.note, so it has to be built before the row is moved away below.
    if (entries != nullptr) entries->push_back(Change{model, price, old, change, check, row.note});
    rows.push_back(std::move(row));
  }

  // When there is nothing to insert or confirm, no transaction is opened.
  if (apply && (!rows.empty() || !confirmed.empty())) write(kernel, now, rows, confirmed);
  report.applied_n = static_cast<std::int64_t>(report.applied.size());
  report.pending_n = static_cast<std::int64_t>(report.pending.size());
  return report;
}

}  // namespace pelmora_shell::price_sync
