// GET /account and the account view: the account's tenant record, plan,
// billing and the products, and above all its usage and estimated savings,
// folded from the newest stored meters.
//
// The figures are summed the way the console has always summed them: a
// counter reads as its value, or 0 when absent or empty; whole counts add
// exactly; the first fraction makes a sum fractional, and from there on it
// adds as doubles, in the order the meters are read (hour slots in the
// order of their windows' starts). A counter that is text, a list or an
// object, or whose size is beyond COUNTER_LIMIT, counts 0: desktops post
// payloads unchecked, and one stored 1e308 would otherwise make a sum
// infinite, which no JSON answer carries.
//
// Inside the one tenant transaction the newest ids are read first, then
// their payloads a page at a time by primary key, each page folded as it
// comes, so a view of 20,000 long meters never holds them all; only the
// VIEW_WINDOWS window records with the latest starts are kept whole, the
// rest as the few numbers the hour slots need.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <queue>
#include <set>
#include <unordered_map>

#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/commerce.hpp"
#include "brindlecoast/service/storage/schema.hpp"
#include "pelmora_shell/issuer.hpp"
#include "pelmora_shell/issuer/account/routes.hpp"

namespace pelmora_shell::issuer {

namespace sql = brindlecoast::service::sql;

namespace {

constexpr std::size_t PAGE = 250;
constexpr std::size_t COUNTERS = 6;
constexpr std::array<std::string_view, COUNTERS> COUNTER_NAMES = {"requests",     "input_tokens", "output_tokens",
                                                                   "cached_tokens", "saved_tokens", "transformed"};
constexpr std::array<std::string_view, 4> ARM_NAMES = {"shaped_requests", "shaped_output_tokens", "control_requests",
                                                       "control_output_tokens"};
// Distinct model names held before those that cannot hold the highest rate
// are dropped (see Rates).
constexpr std::size_t SEEN_MODELS = 1024;

__extension__ typedef __int128 Whole;

std::string decimal(Whole value) {
  if (value == 0) return "0";
  const bool negative = value < 0;
  std::string digits;
  while (value != 0) {
    const int digit = static_cast<int>(value % 10);
    digits.push_back(static_cast<char>('0' + (negative ? -digit : digit)));
    value /= 10;
  }
  if (negative) digits.push_back('-');
  return {digits.rbegin(), digits.rend()};
}

core::Json whole_json(Whole value) {
  if (value >= INT64_MIN && value <= INT64_MAX) return core::Json(static_cast<std::int64_t>(value));
  return core::Json(core::BigInt::from_decimal(decimal(value)));
}

// A number of the view: whole and exact until a fraction joins it.
class Num {
 public:
  Num() = default;
  static Num whole(Whole value) {
    Num n;
    n.whole_ = value;
    return n;
  }
  static Num real(double value) {
    Num n;
    n.fractional_ = true;
    n.real_ = value;
    return n;
  }

  double to_double() const { return fractional_ ? real_ : static_cast<double>(whole_); }
  // Exact for every value the view holds (whole counts below 2^64).
  long double order() const { return fractional_ ? static_cast<long double>(real_) : static_cast<long double>(whole_); }
  bool zero() const { return fractional_ ? real_ == 0 : whole_ == 0; }
  bool fractional() const { return fractional_; }

  Num& operator+=(const Num& other) {
    if (!fractional_ && !other.fractional_) {
      whole_ += other.whole_;
    } else {
      real_ = to_double() + other.to_double();
      fractional_ = true;
    }
    return *this;
  }
  Num operator-(const Num& other) const {
    if (!fractional_ && !other.fractional_) return whole(whole_ - other.whole_);
    return real(to_double() - other.to_double());
  }

  core::Json json() const { return fractional_ ? core::Json(real_) : whole_json(whole_); }

 private:
  bool fractional_ = false;
  Whole whole_ = 0;
  double real_ = 0.0;
};

// A number within ±COUNTER_LIMIT, or nothing (not a number, not finite,
// too large).
std::optional<Num> bounded(const core::Json& value) {
  switch (value.kind()) {
    case core::Json::Kind::Int: {
      const std::int64_t i = value.as_int();
      if (i > static_cast<std::int64_t>(COUNTER_LIMIT) || i < -static_cast<std::int64_t>(COUNTER_LIMIT)) {
        return std::nullopt;
      }
      return Num::whole(i);
    }
    case core::Json::Kind::Double:
    case core::Json::Kind::Number: {
      const double d = value.to_double();
      if (!std::isfinite(d) || std::fabs(d) > COUNTER_LIMIT) return std::nullopt;
      return Num::real(d);
    }
    default:
      return std::nullopt;
  }
}

// One counter as read: its value, and whether it was written `true` (which
// counts 1 and is shown as it was written).
struct Counter {
  Num value;
  bool is_true = false;
  core::Json shown() const { return is_true ? core::Json(true) : value.json(); }
};

Counter counter(const core::Json* value) {
  if (value == nullptr) return {};
  if (value->is_bool()) return value->as_bool() ? Counter{Num::whole(1), true} : Counter{};
  const std::optional<Num> n = bounded(*value);
  // An empty value reads as the whole 0, so 0.0 leaves a sum whole.
  if (!n || n->zero()) return {};
  return {*n, false};
}

Counter member(const core::JsonObject& object, std::string_view name) { return counter(object.find(name)); }

// The window's start as shown: a number within the bounds, else null.
core::Json start_of(const core::Json& value) {
  const std::optional<Num> n = bounded(value);
  return n ? n->json() : core::Json();
}

double start_key(const core::Json& start) { return start.is_null() ? 0.0 : start.to_double(); }

// The model names seen, for the highest list price among them. Once more
// than SEEN_MODELS distinct names have come, the set is cut down to the one
// holding the highest (price, name) so far: the final rate stays what it
// would have been, and a view of many odd model names stays small.
class Rates {
 public:
  explicit Rates(const pricing::History& prices) : prices_(prices) {}

  void see(const std::string& name) {
    seen_.insert(name);
    if (seen_.size() <= SEEN_MODELS) return;
    std::optional<std::pair<double, std::string>> best;
    std::string holder;
    for (const std::string& model : seen_) {
      const std::optional<double> price = prices_.input_price(model);
      if (!price) continue;
      std::pair<double, std::string> candidate{*price, pricing::normalize(model)};
      if (!best || candidate > *best) {
        best = std::move(candidate);
        holder = model;
      }
    }
    seen_.clear();
    if (best) seen_.insert(std::move(holder));
  }

  // (model, US dollars per million input tokens).
  std::pair<std::string, double> rate() const {
    const std::vector<std::string> models(seen_.begin(), seen_.end());
    return prices_.max_rate(models);
  }

 private:
  const pricing::History& prices_;
  std::set<std::string> seen_;
};

// A summed figure as read back: any number, 0 when absent or empty.
Num sum_of(const core::Json* value) {
  if (value == nullptr) return {};
  switch (value->kind()) {
    case core::Json::Kind::Bool:
      return Num::whole(value->as_bool() ? 1 : 0);
    case core::Json::Kind::Int:
      return Num::whole(value->as_int());
    case core::Json::Kind::BigInt:
    case core::Json::Kind::Double:
    case core::Json::Kind::Number: {
      const double d = value->to_double();
      return std::isfinite(d) ? Num::real(d) : Num();
    }
    default:
      return {};
  }
}

// tokens / n as a true division: exact operands divided once, rounded once.
double mean(const Num& tokens, const Num& n) {
  constexpr long double EXACT = 9007199254740992.0L;  // 2^53
  if (!tokens.fractional() && !n.fractional() && std::fabs(tokens.order()) > EXACT) {
    return static_cast<double>(tokens.order() / n.order());
  }
  return tokens.to_double() / n.to_double();
}

// The arms' measure from their sums (shaped requests, shaped output tokens,
// control requests, control output tokens).
std::optional<core::JsonObject> output_savings(const std::array<Num, 4>& arms) {
  const Num& shaped_n = arms[0];
  const Num& control_n = arms[2];
  if (shaped_n.order() < MIN_ARM_REQUESTS || control_n.order() < MIN_ARM_REQUESTS) return std::nullopt;
  const double shaped_mean = mean(arms[1], shaped_n);
  const double control_mean = mean(arms[3], control_n);
  if (control_mean <= 0) return std::nullopt;
  const double delta = control_mean - shaped_mean;
  // Half to even, as the rounding mode does by default.
  const double saved = std::nearbyint(delta * shaped_n.to_double());
  core::Json tokens_saved;
  if (std::fabs(saved) < 9e18) {
    tokens_saved = core::Json(static_cast<std::int64_t>(saved));
  } else {
    char text[400];
    std::snprintf(text, sizeof text, "%.0f", saved);
    tokens_saved = core::Json(core::BigInt::from_decimal(text));
  }
  core::JsonObject out;
  out.set("kind", core::Json("measured"));
  out.set("reduction", core::Json(delta / control_mean));
  out.set("shaped_requests", shaped_n.json());
  out.set("control_requests", control_n.json());
  out.set("tokens_saved", std::move(tokens_saved));
  return out;
}

// One window as the hour slots need it.
struct Compact {
  double start = 0;
  std::size_t index = 0;
  std::array<Num, COUNTERS> counters;
  double usd = 0;
  Num unpriced;
};

struct Slot {
  std::array<Num, COUNTERS> counters;
  double usd = 0.0;
  Num unpriced;
};

struct KeyUsage {
  std::string key;
  Num requests;
  Num input_tokens;
  Num cached_tokens;
  Num saved_tokens;
  double usd = 0.0;
  core::Json last = core::Json(0);
  double last_key = 0;
};

struct UseCase {
  std::string name;
  Num requests;
  Num saved_tokens;
};

// A full window record among the latest starts, ordered by (start, read
// order): the latest are the greatest.
struct Listed {
  double start;
  std::size_t index;
  core::JsonObject record;
};
struct EarlierFirst {
  bool operator()(const Listed& a, const Listed& b) const {
    if (a.start != b.start) return a.start > b.start;
    return a.index > b.index;
  }
};

// True when a text of the value holds a lone surrogate, which no UTF-8
// answer can carry.
bool has_lone_surrogate(const core::Json& value) {
  switch (value.kind()) {
    case core::Json::Kind::String:
      return core::text::has_surrogate(value.as_string());
    case core::Json::Kind::Array:
      for (const auto& item : value.as_array()) {
        if (has_lone_surrogate(item)) return true;
      }
      return false;
    case core::Json::Kind::Object:
      for (const auto& [key, item] : value.as_object()) {
        if (core::text::has_surrogate(key) || has_lone_surrogate(item)) return true;
      }
      return false;
    default:
      return false;
  }
}

// A stored payload as JSON, or nothing. Stored by another writer, a text
// the strict reader refuses may still be the lenient reader's form. A
// payload with a lone surrogate reads as no JSON: the answer could not
// carry it. The canonical form writes no surrogate escapes, so only a text
// with one is walked.
std::optional<core::Json> parse_payload(std::string_view text) {
  std::optional<core::Json> parsed = core::try_strict_loads(text);
  if (!parsed) {
    try {
      parsed = core::loads(text);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  const bool escapes = text.find("\\ud") != std::string_view::npos || text.find("\\uD") != std::string_view::npos;
  if (escapes && has_lone_surrogate(*parsed)) return std::nullopt;
  return parsed;
}

class Fold {
 public:
  explicit Fold(const pricing::History& prices) : prices_(prices), rates_(prices) {}

  void row(std::string_view text) {
    const std::optional<core::Json> parsed = parse_payload(text);
    if (!parsed || !parsed->is_object()) return;
    const core::JsonObject& payload = parsed->as_object();
    const core::Json* window_start = payload.find("window_start");
    if (window_start == nullptr) return;

    const std::size_t index = read_++;
    Compact compact;
    compact.index = index;
    core::JsonObject record;
    const core::Json start = start_of(*window_start);
    compact.start = start_key(start);
    record.set("start", start);
    const core::Json* key = payload.find("_key");
    record.set("key", key != nullptr ? *key : core::Json());
    for (std::size_t i = 0; i < COUNTERS; ++i) {
      const Counter c = member(payload, COUNTER_NAMES[i]);
      record.set(std::string(COUNTER_NAMES[i]), c.shown());
      compact.counters[i] = c.value;
      totals_[i] += c.value;
    }

    double usd = 0.0;
    Num unpriced;
    const core::Json* models = payload.find("models");
    if (models != nullptr && models->is_object() && !models->as_object().empty()) {
      const core::JsonObject& named = models->as_object();
      for (const auto& [name, entry] : named) rates_.see(name);
      const std::optional<double> at = start.is_null() ? std::nullopt : std::optional<double>(start.to_double());
      const pricing::Saving saving = prices_.price_saving(*models, at);
      usd = saving.usd;
      unpriced = sum_of(&saving.unpriced);
      record.set("models", top_models(named));
    } else {
      unpriced = compact.counters[4];  // all of saved_tokens
    }
    record.set("saved_usd", core::Json(usd));
    record.set("unpriced_saved_tokens", unpriced.json());
    compact.usd = usd;
    compact.unpriced = unpriced;

    if (key != nullptr && key->is_string() && !key->as_string().empty()) {
      KeyUsage& entry = key_usage(key->as_string());
      entry.requests += compact.counters[0];
      entry.input_tokens += compact.counters[1];
      entry.cached_tokens += compact.counters[3];
      entry.saved_tokens += compact.counters[4];
      entry.usd += usd;
      if (compact.start > entry.last_key) {
        entry.last = start;
        entry.last_key = compact.start;
      }
    }

    if (const core::Json* cases = payload.find("use_cases"); cases != nullptr && cases->is_object()) {
      for (const auto& [name, entry] : cases->as_object()) {
        if (!entry.is_object()) continue;
        UseCase& use = use_case(name);
        use.requests += member(entry.as_object(), "requests").value;
        use.saved_tokens += member(entry.as_object(), "saved_tokens").value;
      }
    }
    for (std::size_t i = 0; i < ARM_NAMES.size(); ++i) arms_[i] += member(payload, ARM_NAMES[i]).value;

    windows_.push_back(std::move(compact));
    listed_.push(Listed{windows_.back().start, index, std::move(record)});
    if (listed_.size() > VIEW_WINDOWS) listed_.pop();
  }

  core::JsonObject usage() {
    core::JsonObject usage;
    core::JsonObject totals;
    for (std::size_t i = 0; i < COUNTERS; ++i) totals.set(std::string(COUNTER_NAMES[i]), totals_[i].json());
    usage.set("totals", core::Json(std::move(totals)));
    usage.set("windows", windows());
    usage.set("hourly", hourly());
    usage.set("by_key", by_key());
    const auto [model, rate] = rates_.rate();
    usage.set("unpriced_rate", core::Json::object({{"model", model}, {"usd_per_mtok", rate}}));
    usage.set("use_cases", use_cases());
    const auto measure = output_savings(arms_);
    usage.set("output_savings", measure ? core::Json(*measure) : core::Json());
    return usage;
  }

 private:
  // At most three model names, most requests first; ties keep the payload's
  // order. An entry that is no object, or without requests, counts 0.
  static core::Json top_models(const core::JsonObject& models) {
    std::vector<std::pair<long double, const std::string*>> ranked;
    ranked.reserve(models.size());
    for (const auto& [name, entry] : models) {
      const long double requests = entry.is_object() ? member(entry.as_object(), "requests").value.order() : 0;
      ranked.emplace_back(requests, &name);
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    core::JsonArray names;
    for (std::size_t i = 0; i < ranked.size() && i < 3; ++i) names.emplace_back(*ranked[i].second);
    return core::Json(std::move(names));
  }

  KeyUsage& key_usage(const std::string& key) {
    const auto [at, fresh] = key_index_.try_emplace(key, keys_.size());
    if (fresh) keys_.push_back(KeyUsage{key});
    return keys_[at->second];
  }

  UseCase& use_case(const std::string& name) {
    const auto [at, fresh] = case_index_.try_emplace(name, cases_.size());
    if (fresh) cases_.push_back(UseCase{name});
    return cases_[at->second];
  }

  core::Json windows() {
    // The heap gives the earliest first.
    std::vector<Listed> latest;
    latest.reserve(listed_.size());
    while (!listed_.empty()) {
      latest.push_back(std::move(const_cast<Listed&>(listed_.top())));
      listed_.pop();
    }
    core::JsonArray out;
    out.reserve(latest.size());
    for (Listed& listed : latest) out.emplace_back(std::move(listed.record));
    return core::Json(std::move(out));
  }

  // Hour slots over every window read, in the order of the windows' starts
  // (equal starts in read order); windows before the epoch are left out.
  core::Json hourly() {
    std::stable_sort(windows_.begin(), windows_.end(),
                     [](const Compact& a, const Compact& b) { return a.start < b.start; });
    std::map<std::int64_t, Slot> slots;
    for (const Compact& w : windows_) {
      if (w.start < 0) continue;
      const auto whole = static_cast<std::int64_t>(std::trunc(w.start));
      const std::int64_t start = whole / 3600 * 3600;
      Slot& slot = slots[start];
      for (std::size_t i = 0; i < COUNTERS; ++i) slot.counters[i] += w.counters[i];
      slot.usd += w.usd;
      slot.unpriced += w.unpriced;
    }
    core::JsonArray out;
    out.reserve(slots.size());
    for (const auto& [start, slot] : slots) {
      core::JsonObject entry;
      entry.set("start", core::Json(start));
      for (std::size_t i = 0; i < COUNTERS; ++i) entry.set(std::string(COUNTER_NAMES[i]), slot.counters[i].json());
      entry.set("saved_usd", core::Json(slot.usd));
      entry.set("unpriced_saved_tokens", slot.unpriced.json());
      out.emplace_back(std::move(entry));
    }
    return core::Json(std::move(out));
  }

  core::Json by_key() {
    std::stable_sort(keys_.begin(), keys_.end(),
                     [](const KeyUsage& a, const KeyUsage& b) { return a.requests.order() > b.requests.order(); });
    core::JsonArray out;
    out.reserve(keys_.size());
    for (const KeyUsage& k : keys_) {
      out.emplace_back(core::Json::object({{"key", k.key},
                                           {"requests", k.requests.json()},
                                           {"input_tokens", k.input_tokens.json()},
                                           {"cached_tokens", k.cached_tokens.json()},
                                           {"saved_tokens", k.saved_tokens.json()},
                                           {"saved_usd", k.usd},
                                           {"last", k.last}}));
    }
    return core::Json(std::move(out));
  }

  core::Json use_cases() {
    std::stable_sort(cases_.begin(), cases_.end(), [](const UseCase& a, const UseCase& b) {
      return a.saved_tokens.order() > b.saved_tokens.order();
    });
    core::JsonArray out;
    out.reserve(cases_.size());
    for (const UseCase& u : cases_) {
      out.emplace_back(core::Json::object(
          {{"use_case", u.name}, {"requests", u.requests.json()}, {"saved_tokens", u.saved_tokens.json()}}));
    }
    return core::Json(std::move(out));
  }

  const pricing::History& prices_;
  Rates rates_;
  std::size_t read_ = 0;
  std::array<Num, COUNTERS> totals_;
  std::array<Num, 4> arms_;
  std::vector<Compact> windows_;
  std::priority_queue<Listed, std::vector<Listed>, EarlierFirst> listed_;
  std::vector<KeyUsage> keys_;
  std::unordered_map<std::string, std::size_t> key_index_;
  std::vector<UseCase> cases_;
  std::unordered_map<std::string, std::size_t> case_index_;
};

// A ledger value as a whole number: a fraction cut off, 0 when absent or
// not a number.
std::int64_t whole_or_zero(const core::Json* value) {
  if (value == nullptr) return 0;
  if (value->is_int64()) return value->as_int();
  if (value->is_number() && !value->is_bool()) {
    const double d = std::trunc(value->to_double());
    if (std::isfinite(d) && std::fabs(d) < 9e18) return static_cast<std::int64_t>(d);
  }
  return 0;
}

core::Json plan_summary(const core::Json& row) {
  const core::JsonObject empty;
  const core::JsonObject& plan = row.is_object() ? row.as_object() : empty;
  const core::Json* product = plan.find("plan");
  const core::Json* subscription = plan.find("subscription");
  const core::Json* renewal = plan.find("renewal");
  const bool renews = core::truthy(subscription) && renewal != nullptr && renewal->is_string() &&
                      renewal->as_string() == "active";
  core::JsonObject out;
  out.set("plan", core::truthy(product) ? *product : core::Json());
  out.set("credit", core::Json(whole_or_zero(plan.find("credit"))));
  out.set("paid_until", core::Json(whole_or_zero(plan.find("paid_until"))));
  out.set("allowance", core::Json(whole_or_zero(plan.find("allowance"))));
  out.set("used", core::Json(whole_or_zero(plan.find("used"))));
  out.set("renews", core::Json(renews));
  out.set("renewal", renewal != nullptr ? *renewal : core::Json());
  return core::Json(std::move(out));
}

core::Json products() {
  core::JsonObject out;
  for (const plans::Product& product : plans::PRODUCTS) {
    out.set(std::string(product.key), core::Json::object({{"name", product.name},
                                                          {"cents", product.cents},
                                                          {"paise", product.paise},
                                                          {"tokens", product.tokens}}));
  }
  return core::Json(std::move(out));
}

// The `email` of the earliest sign-up record's details, or null.
core::Json signup_email(const std::optional<std::string>& details) {
  if (!details || details->empty()) return core::Json();
  std::optional<core::Json> parsed = core::try_strict_loads(*details);
  if (!parsed) {
    try {
      parsed = core::loads(*details);
    } catch (const std::exception&) {
      return core::Json();
    }
  }
  if (!parsed->is_object()) return core::Json();
  const core::Json* email = parsed->as_object().find("email");
  return email != nullptr && !has_lone_surrogate(*email) ? *email : core::Json();
}

}  // namespace

std::optional<core::JsonObject> _output_savings(const core::JsonObject& arms) {
  std::array<Num, 4> sums;
  for (std::size_t i = 0; i < ARM_NAMES.size(); ++i) sums[i] = sum_of(arms.find(ARM_NAMES[i]));
  return output_savings(sums);
}

core::JsonObject account_view(const AccountSources& sources, std::string_view tid) {
  storage::Store& store = sources.store;
  // The prices in force are at most an hour old. They are reloaded before
  // the meters are read, since the meters are priced as each page comes.
  sources.prices.refresh(store);
  Fold fold(sources.prices);
  core::Json created;
  std::string subscription = "incomplete";
  std::optional<std::string> details;
  const std::string outbox(brindlecoast::service::commerce::OUTBOX);
  store.tx(tid, [&](sql::Connection& c) {
    const sql::Result tenant = c.execute("SELECT subscription, created FROM " +
                                             std::string(brindlecoast::service::storage::TENANTS) +
                                             " WHERE id = :id LIMIT 1",
                                         {{"id", tid}});
    if (const sql::Row* row = tenant.first()) {
      subscription = row->at(0).is_null() ? std::string() : row->at(0).as_text();
      created = row->at(1).is_null() ? core::Json() : core::Json(row->at(1).as_double());
    }
    const sql::Result signup = c.execute("SELECT details FROM " + std::string(brindlecoast::service::storage::AUDIT) +
                                             " WHERE tenant = :tenant AND action = :action ORDER BY created ASC LIMIT 1",
                                         {{"tenant", tid}, {"action", "account.signup"}});
    if (const sql::Row* row = signup.first(); row != nullptr && !row->at(0).is_null()) details = row->at(0).as_text();
    // The newest ids first, in one read of the keys alone; then their
    // payloads a page at a time by primary key, folded in that order. A row
    // gone meanwhile is skipped.
    const sql::Result newest = c.execute("SELECT id FROM " + outbox +
                                             " WHERE tenant = :tenant ORDER BY created DESC, id DESC LIMIT :limit",
                                         {{"tenant", tid}, {"limit", static_cast<std::int64_t>(VIEW_METERS)}});
    std::vector<std::string> ids;
    ids.reserve(newest.rows.size());
    for (const sql::Row& row : newest.rows) ids.push_back(row.at(0).as_text());
    std::unordered_map<std::string_view, std::size_t> position;
    std::vector<const std::string*> payloads;
    for (std::size_t from = 0; from < ids.size(); from += PAGE) {
      const std::size_t count = std::min(PAGE, ids.size() - from);
      // By primary key alone: with the tenant in the condition as well, a
      // planner may walk the account's whole tenant index for every page.
      sql::Params params;
      std::string query = "SELECT id, tenant, payload FROM " + outbox + " WHERE id IN (";
      position.clear();
      for (std::size_t i = 0; i < count; ++i) {
        const std::string name = "i" + std::to_string(i);
        query += (i == 0 ? ":" : ", :") + name;
        params.set(name, ids[from + i]);
        position.emplace(ids[from + i], i);
      }
      query += ")";
      const sql::Result page = c.execute(query, params);
      payloads.assign(count, nullptr);
      for (const sql::Row& row : page.rows) {
        const auto at = position.find(row.at(0).as_text());
        if (at != position.end() && row.at(1).as_text() == tid) payloads[at->second] = &row.at(2).as_text();
      }
      for (const std::string* payload : payloads) {
        if (payload != nullptr) fold.row(*payload);
      }
    }
  });

  core::JsonObject account;
  account.set("tenant", core::Json(std::string(tid)));
  account.set("subscription", core::Json(std::move(subscription)));
  account.set("created", std::move(created));
  account.set("email", signup_email(details));
  account.set("plan", plan_summary(sources.plans != nullptr ? sources.plans->row(tid) : core::Json()));

  core::JsonObject view;
  view.set("account", core::Json(std::move(account)));
  view.set("billing", core::Json(sources.billing ? sources.billing(tid) : core::JsonObject()));
  view.set("products", products());
  view.set("usage", core::Json(fold.usage()));
  return view;
}

}  // namespace pelmora_shell::issuer

namespace pelmora_shell::issuer::account_group {

net::Task<net::Response> account(const Context& context, net::Request& request) {
  auto who = co_await context.auth.resolve_tenant(request);
  if (!who || who->first.empty()) co_return net::Response::error(401, "unauthorized", NO_STORE());
  const std::string tenant = who->first;
  const AccountView* view = &context.view;
  core::JsonObject answer = co_await net::run_blocking([&] { return (*view)(tenant); });
  co_return net::Response::json(200, core::Json(std::move(answer)), NO_STORE());
}

}  // namespace pelmora_shell::issuer::account_group
