#include "pelmora_shell/pricing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/pychars.hpp"

namespace pelmora_shell::pricing {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr std::string_view PREFIXES[] = {"anthropic.", "us.anthropic.", "eu.anthropic.", "global.anthropic.",
                                         "openai."};

// Length of a "-v<digits>:<digits>" that ends `s` exactly, or 0.
std::size_t version_suffix(std::string_view s) {
  std::size_t i = s.size();
  std::size_t minor = 0;
  while (i > 0 && is_digit(s[i - 1])) --i, ++minor;
  if (minor == 0 || i == 0 || s[i - 1] != ':') return 0;
  --i;
  std::size_t major = 0;
  while (i > 0 && is_digit(s[i - 1])) --i, ++major;
  if (major == 0 || i < 2 || s[i - 1] != 'v' || s[i - 2] != '-') return 0;
  return s.size() - (i - 2);
}

// Length of a "-" or "@" and eight digits that ends `s` exactly, or 0.
std::size_t date_suffix(std::string_view s) {
  if (s.size() < 9) return 0;
  std::string_view tail = s.substr(s.size() - 9);
  if (tail[0] != '-' && tail[0] != '@') return 0;
  for (std::size_t i = 1; i < 9; ++i)
    if (!is_digit(tail[i])) return 0;
  return 9;
}

// `name` is `key`, or extends it after "-" or "[".
bool extends(std::string_view name, std::string_view key) {
  if (name == key) return true;
  return name.size() > key.size() && name.starts_with(key) && (name[key.size()] == '-' || name[key.size()] == '[');
}

// Built-in rows, longest id first; ids of equal length keep the table's order.
const std::vector<const Row*>& order() {
  static const std::vector<const Row*> rows = [] {
    std::vector<const Row*> v;
    for (const Row& row : INPUT_USD_PER_MTOK) v.push_back(&row);
    std::stable_sort(v.begin(), v.end(), [](const Row* a, const Row* b) { return a->model.size() > b->model.size(); });
    return v;
  }();
  return rows;
}

}  // namespace

std::string normalize(std::optional<std::string_view> model) {
  if (!model) return {};
  std::string_view s = brindlecoast::core::pychars::strip(*model);
  if (auto slash = s.rfind('/'); slash != std::string_view::npos) s.remove_prefix(slash + 1);
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The alternatives are tried in their order, so "us.anthropic." wins over
  // nothing shorter: none of them is a prefix of another.
  for (std::string_view prefix : PREFIXES) {
    if (out.starts_with(prefix)) {
      out.erase(0, prefix.size());
      break;
    }
  }
  // A date, optionally followed by a version, at the very end; a version
  // with no date before it stays.
  std::string_view view = out;
  std::size_t version = version_suffix(view);
  if (version != 0 && date_suffix(view.substr(0, view.size() - version)) != 0)
    out.resize(out.size() - version - 9);
  else if (date_suffix(view) != 0)
    out.resize(out.size() - 9);
  return out;
}

std::optional<std::string> _match(std::string_view name, std::span<const std::string> keys) {
  std::vector<const std::string*> sorted;
  sorted.reserve(keys.size());
  for (const std::string& key : keys) sorted.push_back(&key);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const std::string* a, const std::string* b) { return a->size() > b->size(); });
  for (const std::string* key : sorted) {
    if (extends(name, *key)) return *key;
  }
  return std::nullopt;
}

std::optional<double> builtin_price(std::optional<std::string_view> model) {
  const std::string name = normalize(model);
  // Matching the sorted rows in order returns the first, longest, id.
  for (const Row* row : order()) {
    if (extends(name, row->model)) return row->input;
  }
  return std::nullopt;
}

void History::load_history(std::span<const PriceRow> rows) {
  std::vector<const PriceRow*> sorted;
  sorted.reserve(rows.size());
  for (const PriceRow& row : rows) sorted.push_back(&row);
  std::stable_sort(sorted.begin(), sorted.end(), [](const PriceRow* a, const PriceRow* b) {
    if (a->effective != b->effective) return a->effective < b->effective;
    return a->id < b->id;
  });
  auto entries = std::make_shared<Entries>();
  for (const PriceRow* row : sorted) (*entries)[row->model].emplace_back(row->effective, row->input);
  entries_.store(std::shared_ptr<const Entries>(std::move(entries)));
  loaded_at_.store(clock_->wall());
}

void History::refresh(storage::kernel::Kernel& kernel, double every) {
  if (clock_->wall() - loaded_at_.load() < every) return;
  sql::Result result;
  try {
    result = kernel.read(std::nullopt, [](sql::Connection& c) {
      return c.execute("SELECT * FROM pelmora_prices WHERE status = 'active'");
    });
  } catch (const std::exception&) {
    // No table yet, or no database: the prices in force stay, and the next
    // attempt waits a whole interval.
    loaded_at_.store(clock_->wall());
    return;
  }
  std::vector<PriceRow> rows;
  rows.reserve(result.rows.size());
  for (const sql::Row& row : result.rows) {
    PriceRow price;
    price.model = row["model"].as_text();
    price.input = row["input"].as_double();
    price.effective = row["effective"].as_double();
    if (const sql::Value* id = row.find("id"); id != nullptr && !id->is_null()) price.id = id->as_int();
    rows.push_back(std::move(price));
  }
  load_history(rows);
}

std::pair<std::string, double> History::max_rate(std::span<const std::string> models) const {
  std::optional<std::pair<double, std::string>> best;
  for (const std::string& model : models) {
    const std::optional<double> price = input_price(model);
    if (!price) continue;
    std::pair<double, std::string> candidate{*price, normalize(model)};
    if (!best || candidate > *best) best = std::move(candidate);
  }
  if (!best) return {std::string(FALLBACK_MODEL), *builtin_price(FALLBACK_MODEL)};
  return {std::move(best->second), best->first};
}

namespace {

// Counters beyond this size are no token counts a desktop can report; they
// count 0 so that no sum of them overflows to infinity.
constexpr double COUNTER_LIMIT = 1e14;

// A meter counter as a number: 0 unless it is a finite number (a boolean
// counts as 0 or 1) within the limit. `exact` tells an integer.
struct Counter {
  double value = 0.0;
  bool exact = true;
};

Counter counter(const core::Json* value) {
  if (value == nullptr) return {};
  if (value->is_bool()) return {value->as_bool() ? 1.0 : 0.0, true};
  if (!value->is_number()) return {};
  const double v = value->to_double();
  // An empty counter (0.0 too) is the integer 0, so it leaves a sum whole.
  if (!std::isfinite(v) || std::fabs(v) > COUNTER_LIMIT || v == 0) return {};
  return {v, value->is_integer()};
}

}  // namespace

Saving History::price_saving(const core::Json& models, std::optional<double> at) const {
  Saving saving;
  if (!models.is_object()) return saving;
  std::int64_t whole = 0;  // unpriced while every counter is an integer
  std::optional<double> fractional;
  for (const auto& [model, counters] : models.as_object()) {
    Counter saved, cached;
    if (counters.is_object()) {
      saved = counter(counters.find("saved_tokens"));
      cached = counter(counters.find("saved_cached_tokens"));
    }
    const std::optional<double> rate = input_price(model, at);
    if (!rate) {
      // Within the limit, an integer counter is exact as a double and a sum
      // of them stays far from the edge of 64 bits.
      if (fractional || !saved.exact)
        fractional = fractional.value_or(static_cast<double>(whole)) + saved.value;
      else
        whole += static_cast<std::int64_t>(saved.value);
      continue;
    }
    saving.usd += (saved.value - cached.value + cached.value * CACHE_READ) / 1'000'000 * *rate;
  }
  if (fractional)
    saving.unpriced = *fractional;
  else
    saving.unpriced = whole;
  return saving;
}

std::optional<double> History::input_price(std::optional<std::string_view> model, std::optional<double> at) const {
  std::shared_ptr<const Entries> entries = entries_.load();
  if (!entries->empty()) {
    std::vector<std::string> ids;
    ids.reserve(entries->size());
    for (const auto& [id, list] : *entries) ids.push_back(id);
    if (auto id = _match(normalize(model), ids)) {
      double when = at ? *at : std::numeric_limits<double>::infinity();
      const auto& list = entries->at(*id);
      std::optional<double> price;
      for (const auto& [effective, input] : list) {
        if (effective <= when) price = input;
      }
      if (price) return price;
    }
  }
  return builtin_price(model);
}

std::optional<double> input_price(std::optional<std::string_view> model, std::optional<double> at) {
  (void)at;  // without a synced history, every time gives the built-in price
  return builtin_price(model);
}

}  // namespace pelmora_shell::pricing
