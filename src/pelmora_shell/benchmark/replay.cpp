#include "pelmora_shell/benchmark/replay.hpp"

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <system_error>
#include <unordered_set>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/net/headers.hpp"
#include "brindlecoast/service/cache_economics.hpp"
#include "brindlecoast/service/compaction.hpp"
#include "brindlecoast/service/dialect.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/service/engine_hooks.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "brindlecoast/service/optimizer/chunk_select.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"
#include "brindlecoast/standalone/server/optimizing_rules.hpp"
#include "pelmora_shell/benchmark/evidence.hpp"
#include "pelmora_shell/benchmark/transcripts.hpp"
#include "pelmora_shell/pricing.hpp"

namespace pelmora_shell::benchmark {

namespace core = brindlecoast::core;
namespace service = brindlecoast::service;
using core::Json;
using core::JsonArray;
using core::JsonObject;

namespace {

std::unique_ptr<service::engine::Engine> new_engine() {
  auto engine = std::make_unique<service::engine::Engine>();
  // The hooks the proxy installs, so that the replay compresses as it does.
  service::engine_hooks::install(*engine);
  return engine;
}

std::filesystem::path private_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pelmora-replay-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "cannot create the replay's temporary folder");
  }
  return pattern;  // mkdtemp makes it 0700
}

// The first message the provider is unlikely to have cached after an arm's
// previous prompt of `prev_total` tokens (0 before the arm's first request).
// The body's copies stand for the recorded messages, which the identity memo
// already knows, so nothing is serialised again.
std::size_t freeze_of(const JsonArray& copies, const Messages& messages, std::int64_t prev_total, std::int64_t overhead,
                      Sizer& sizer) {
  if (prev_total <= 0) return 0;
  const auto count = [&](const Json& copy) { return sizer.size(messages[static_cast<std::size_t>(&copy - copies.data())]); };
  return service::cache_economics::freeze_boundary(std::span<const Json>(copies.data(), copies.size()), prev_total, count,
                                                   0.9, overhead);
}

// Adds the seconds `call` takes to `total`.
template <typename Call>
auto timed(double& total, Call&& call) {
  const auto start = std::chrono::steady_clock::now();
  struct Add {
    double& total;
    std::chrono::steady_clock::time_point start;
    ~Add() { total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); }
  } add{total, start};
  return call();
}

// The replay's compactors forget nothing within a session: the times they
// are given are the recorded ones, however old.
constexpr double COMPACTOR_TTL = 1'000'000'000.0;
constexpr std::string_view RECOVERY_SCOPE = "benchmark-recovery";
constexpr std::string_view TOOL_OFFLOAD = service::engine::TOOL_OFFLOAD;
// The full arm's look-ahead for the evidence an agent relied on when its
// profile compacts: what was compacted away may be needed much later.
constexpr std::size_t LONG_WINDOW = 200;
// The page cache of the store's connection, in KiB. SQLite's default
// (2 MB) serves a database read again and again; the replay writes each
// text once and reads few back.
constexpr int STORE_CACHE_KIB = 256;

}  // namespace

Replay::Replay(JsonObject tuning, JsonObject tables, bool code_on, double budget_ms, bool recovery, bool standard,
               std::optional<Profiles> profiles, std::optional<std::string> compaction)
    : grant_(code_on || recovery || (compaction && !compaction->empty()) || profiles),
      standard_(standard),
      tuning_(std::move(tuning)),
      tables_(std::move(tables)),
      code_on_(code_on),
      budget_ms_(budget_ms) {
  _open_store();
  try {
    engine_ = new_engine();
    // Chunk hiding is linked into every build of this program, so recovery
    // mode is always there to replay.
    if (recovery) recovery_ = new_engine();
    // The full arm's engine and compactor are made afresh for each session.
    if (compaction && !compaction->empty()) {
      limits_ = parse_limits(Json(*compaction));
      if (!profiles) {
        // Every feature on, for both agents.
        Profile every;
        every.compaction = limits_;
        profiles = Profiles{every, every};
      }
    }
    profiles_ = std::move(profiles);
  } catch (...) {
    close();
    throw;
  }
}

Replay::~Replay() { close(); }

void Replay::_open_store() {
  close();
  stored_.clear();
  tmp_ = private_folder();
  try {
    const std::string key = core::base64url_encode(core::random_bytes(32), true);
    store_ = std::make_unique<service::storage::Store>("sqlite:///" + (tmp_ / "replay.db").string(), key, true, "",
                                                      service::storage_modules());
    store_->create_tenant(REPLAY_TENANT, Json::object({{"code_elision_enabled", Json(grant_)},
                                                       {"requests_per_minute", Json(std::int64_t{1'000'000'000})}}));
    // Every call of the replay on its store runs in a transaction of the
    // store's one writing connection, which this one opens.
    store_->tx([](brindlecoast::service::sql::Connection& c) {
      c.execute("PRAGMA cache_size=-" + std::to_string(STORE_CACHE_KIB));
    });
  } catch (...) {
    close();
    throw;
  }
}

void Replay::close() noexcept {
  store_.reset();
  if (!tmp_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(tmp_, ignored);
    tmp_.clear();
  }
}

std::pair<Counters, Counters> Replay::session(const std::vector<Recorded>& requests,
                                             const std::function<bool()>& stop) {
  std::size_t at = 0;
  return session_from([&]() -> std::optional<Recorded> {
    if (at == requests.size()) return std::nullopt;
    return requests[at++];
  }, stop);
}

std::pair<Counters, Counters> Replay::session_from(const RequestSource& next, const std::function<bool()>& stop) {
  // The requests read and not yet replayed; the first one names the agent.
  std::deque<Recorded> ahead;
  bool ended = false;
  const auto read = [&]() -> Recorded* {
    if (ended) return nullptr;
    std::optional<Recorded> request = next();
    if (!request) {
      ended = true;
      return nullptr;
    }
    ahead.push_back(std::move(*request));
    return &ahead.back();
  };
  read();
  // A session's hidden and compacted-away texts never reach the next.
  if (recovery_ || profiles_) _open_store();
  stats_ = SessionStats();
  Sizer sizer;
  WireFacts facts;
  Bodies bodies;
  Counters result;
  Counters encodings;
  std::optional<Messages> prev_without;
  std::optional<Messages> prev_with;
  std::int64_t prev_total = 0;
  std::optional<std::int64_t> overhead;
  std::optional<Messages> prev_recovery;
  std::int64_t prev_total_recovery = 0;
  std::unordered_set<std::string> evaluated;
  const std::string agent = ahead.empty() ? std::string("claude") : ahead.front().agent;
  std::optional<FutureStream> futures;
  if (recovery_) futures.emplace(agent);
  std::optional<Messages> prev_full;
  std::int64_t prev_total_full = 0;
  std::unordered_set<std::string> evaluated_full;
  std::optional<FutureStream> futures_long;
  if (profiles_) {
    profile_ = reads_claude_code(agent) ? profiles_->claude : profiles_->codex;
    full_ = new_engine();
    carry_ = 0;
    compactor_ = std::make_unique<service::compaction::Compactor>(COMPACTOR_TTL);
    const bool compacts = profile_->compaction && !profile_->compaction->empty();
    if (compacts) limits_ = *profile_->compaction;
    if (compacts) compaction_ = compaction_options(limits_, agent);
    full_encodings_ = Counters();
    futures_long.emplace(agent, compacts ? std::optional<std::size_t>(LONG_WINDOW) : std::nullopt);
  }
  // Each request enters the future terms as it is read; a request is
  // replayed once the terms of as many after it as they look ahead are in.
  std::size_t look_ahead = 0;
  for (const auto* stream : {&futures, &futures_long}) {
    if (*stream) look_ahead = std::max(look_ahead, (*stream)->span());
  }
  const auto enter = [&](const Recorded& request) {
    if (futures) futures->add(request);
    if (futures_long) futures_long->add(request);
  };
  if (!ahead.empty()) enter(ahead.front());
  std::size_t position = 0;

  while (true) {
    while (ahead.size() <= look_ahead) {
      const Recorded* added = read();
      if (!added) break;
      enter(*added);
    }
    if (ahead.empty()) break;
    const Recorded request = std::move(ahead.front());
    ahead.pop_front();
    if (stop && stop()) throw Interrupted();
    const Messages& messages = request.items;
    // The identity memos keep only what the next comparisons can reach:
    // this request's messages and every arm's last list. They are pruned
    // once they hold twice that many, so pruning costs what was added since
    // the last time rather than the whole history on every request.
    std::size_t reach = messages.size();
    for (const auto* list : {&prev_without, &prev_with, &prev_recovery, &prev_full}) {
      if (*list) reach += (*list)->size();
    }
    if (sizer.identities() > 2 * reach || facts.identities() > 2 * reach) {
      std::unordered_set<const Json*> live;
      live.reserve(reach);
      for (const Message& m : messages) live.insert(m.get());
      for (const auto* list : {&prev_without, &prev_with, &prev_recovery, &prev_full}) {
        if (*list)
          for (const Message& m : **list) live.insert(m.get());
      }
      sizer.keep_only(live);
      facts.keep_only(live);
    }
    const bool lossy = code_on_ && reads_claude_code(request.agent);
    // Built only for the arms that hand it to an engine or the compactor.
    const Json* body = standard_ || recovery_ || profiles_ ? &bodies.of(request) : nullptr;

    Messages sent_with = messages;
    if (standard_) {
      const JsonArray& copies = body->as_object().at(request.field).as_array();
      const std::size_t freeze = freeze_of(copies, messages, prev_total, overhead.value_or(0), sizer);
      service::engine::ApplyOptions options;
      options.fidelity = lossy ? "lossy_code" : "value_preserving";
      options.budget_ms = budget_ms_;
      if (lossy) options.elision = service::engine::DurablePair{&service::durable::of(*store_).engine_port(), std::string(REPLAY_TENANT)};
      options.tuning = Json(tuning_);
      options.tables = Json(tables_);
      options.freeze_before = freeze;
      service::engine::ApplyResult applied =
          timed(stats_.engine_seconds, [&] { return engine_->apply(*body, "benchmark", options); });
      for (const Json& change : applied.changes) add_saving(encodings, change);
      if (applied.body) {
        sent_with = adopt(std::move(applied.body->as_object().at(request.field).as_array()), messages,
                          prev_with ? &*prev_with : nullptr);
      }
    }

    std::vector<std::int64_t> raw_sizes;
    raw_sizes.reserve(messages.size());
    std::int64_t raw_total = 0;
    for (const Message& m : messages) raw_total += raw_sizes.emplace_back(sizer.size(m));
    if (!overhead) overhead = std::max<std::int64_t>(0, request.total - raw_total);
    RequestTerms terms;
    terms.overhead = *overhead;
    terms.cold = is_cold(request);
    terms.rate = pricing::input_price(request.model ? std::optional<std::string_view>(*request.model) : std::nullopt);
    terms.write = request.write;
    // Each arm's lists are compared once, by its cost; a miss is counted
    // only for a warm request after a first one, where both comparisons ran.
    std::size_t kept_upto = 0;
    charge(result, "without",
           cache_cost(messages, raw_sizes, prev_without ? &*prev_without : nullptr, terms, &kept_upto), terms);
    const bool client_kept = prev_without && kept_upto >= prev_without->size();
    prev_without = messages;

    std::vector<std::int64_t> sizes;
    sizes.reserve(sent_with.size());
    for (const Message& m : sent_with) sizes.push_back(sizer.size(m));
    std::size_t cut = 0;
    const Cost cost = cache_cost(sent_with, sizes, prev_with ? &*prev_with : nullptr, terms, &cut);
    if (!terms.cold && prev_with) {
      if (cut < prev_with->size() && client_kept) {
        result.add("pelmora_misses", std::int64_t{1});
        std::int64_t missed = 0;
        for (std::size_t i = cut; i < prev_with->size() && i < sizes.size(); ++i) missed += sizes[i];
        result.add("pelmora_miss_tokens", missed);
      }
    }
    charge(result, "with", cost, terms);
    prev_with = sent_with;
    prev_total = *overhead;
    for (std::int64_t s : sizes) prev_total += s;

    if (recovery_) {
      recovery_turn(request, messages, terms, sizer, prev_recovery, prev_total_recovery, (*futures)[position], evaluated,
                    result, *body, facts);
      prev_total_recovery = *overhead + sizer.sum(*prev_recovery);
    }
    if (profiles_) {
      full_turn(request, messages, terms, sizer, prev_full, prev_total_full, (*futures_long)[position], evaluated_full,
                result, bodies, facts);
      prev_total_full = *overhead + sizer.sum(*prev_full);
    }
    if (futures) futures->forget(position);
    if (futures_long) futures_long->forget(position);
    ++position;

    result.add("requests", std::int64_t{1});
    result.add("full_requests", std::int64_t{profiles_ ? 1 : 0});
    result.add("standard_replayed", std::int64_t{standard_ ? 1 : 0});
    result.add("cold_requests", std::int64_t{terms.cold ? 1 : 0});
    stats_.requests = position;
    stats_.tokenised = sizer.tokenised();
    if (futures) stats_.futures_computed = futures->computed();
    if (futures_long) stats_.futures_long_computed = futures_long->computed();
  }
  if (profiles_) return {std::move(result), full_encodings_};
  return {std::move(result), std::move(encodings)};
}

}  // namespace pelmora_shell::benchmark

namespace pelmora_shell::benchmark {

namespace {

// Charges one fetch round trip for the texts of `bodies` the agent relied
// on: those holding a term it wrote later (`needed`) that what was sent did
// not show. Returns the texts fetched, in order.
std::vector<std::pair<std::string, std::string>> relied_on(const service::engine::Elisions& bodies,
                                                           const Messages& sent, const _Needed& needed) {
  std::vector<std::pair<std::string, std::string>> wanted;
  if (bodies.empty()) return wanted;
  const Terms visible = service::optimizer::chunk_select::terms(wire_of(sent));
  for (const auto& [handle, text] : bodies) {
    Terms own = service::optimizer::chunk_select::terms(text);
    std::erase_if(own, [&](const std::string& term) { return visible.contains(term); });
    if (!(needed & own).empty()) wanted.emplace_back(handle, text);
  }
  return wanted;
}

// The handles `sent` shows that this arm has not judged yet in the session,
// now judged.
std::vector<std::string> fresh_handles(const Messages& sent, WireFacts& facts,
                                       std::unordered_set<std::string>& evaluated) {
  std::vector<std::string> fresh;
  for (const Message& m : sent) {
    for (const std::string& handle : facts.handles(m)) {
      if (evaluated.insert(handle).second) fresh.push_back(handle);
    }
  }
  return fresh;
}

std::int64_t tokens_of(const std::vector<std::pair<std::string, std::string>>& texts) {
  std::int64_t total = 0;
  for (const auto& entry : texts) total += static_cast<std::int64_t>(brindlecoast::standalone::codec::tokens(entry.second));
  return total;
}

// Tokens of the fetch call itself, once per round trip.
constexpr std::int64_t FETCH_CALL_TOKENS = 50;

}  // namespace


void Replay::recovery_turn(const Recorded& request, const Messages& messages, const RequestTerms& terms, Sizer& sizer,
                           std::optional<Messages>& prev, std::int64_t prev_total, const _Needed& needed,
                           std::unordered_set<std::string>& evaluated, Counters& result, const Json& body,
                           WireFacts& facts) {
  const JsonArray& copies = body.as_object().at(request.field).as_array();
  const std::size_t freeze = freeze_of(copies, messages, prev_total, terms.overhead, sizer);
  service::engine::ApplyOptions options;
  options.fidelity = "lossy_code";
  options.budget_ms = budget_ms_;
  options.elision = service::engine::DurablePair{&service::durable::of(*store_).engine_port(), std::string(REPLAY_TENANT)};
  options.tuning = Json(tuning_);
  options.tables = Json(tables_);
  options.freeze_before = freeze;
  options.offload_tools = true;
  options.elide_code = code_on_;
  service::engine::ApplyResult applied =
      timed(stats_.engine_seconds, [&] { return recovery_->apply(body, RECOVERY_SCOPE, options); });
  const Messages sent = applied.body ? adopt(std::move(applied.body->as_object().at(request.field).as_array()),
                                             messages, prev ? &*prev : nullptr)
                                     : messages;
  std::int64_t hidden = 0;
  for (const Json& change : applied.changes) {
    const Json* encoding = change.is_object() ? change.as_object().find("encoding") : nullptr;
    if (encoding && encoding->is_string() && encoding->as_string() == TOOL_OFFLOAD) ++hidden;
  }
  result.add("recovery_hidden_outputs", hidden);

  std::vector<std::int64_t> sizes;
  sizes.reserve(sent.size());
  std::int64_t all = 0;
  for (const Message& m : sent) all += sizes.emplace_back(sizer.size(m));
  Cost cost = cache_cost(sent, sizes, prev ? &*prev : nullptr, terms);

  // Each handle is judged once per session, at the first request that shows it.
  const std::vector<std::string> fresh = fresh_handles(sent, facts, evaluated);
  if (!fresh.empty() && needed) {
    const auto wanted = relied_on(service::durable::of(*store_).read_elisions(REPLAY_TENANT, fresh), sent, needed);
    if (!wanted.empty()) {
      // One round trip for the whole request: it is re-sent from the cache,
      // and the fetched texts are written once with the call.
      result.add("recovery_fetches", std::int64_t{1});
      cost.read += terms.overhead + all;
      cost.written += tokens_of(wanted) + FETCH_CALL_TOKENS;
      const std::optional<std::string> anchor = service::engine::Engine::anchor_key(body);
      recovery_->mark_recovered(RECOVERY_SCOPE, wanted,
                                anchor ? std::optional<std::string_view>(*anchor) : std::nullopt);
    }
  }
  charge(result, "recovery", cost, terms);
  prev = sent;
}

}  // namespace pelmora_shell::benchmark

namespace pelmora_shell::benchmark {

namespace {

constexpr std::string_view FULL_SCOPE = "benchmark-full";
// The replay's limit names and the launcher's names for them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> LIMIT_NAMES = {
    {{"soft", "soft"}, {"hard", "hard"}, {"pause", "pause"}, {"keep_recent", "keep"}, {"min_drop", "min"}}};

// The launcher's compaction value for `limits`, as the proxy receives it.
std::string launcher_value(const JsonObject& limits) {
  std::string value;
  for (const auto& [name, limit] : limits) {
    // A lambda may not capture a structured binding before C++20's
    // relaxation, which clang 14 lacks: the name is copied into a view.
    const std::string_view key = name;
    const auto* named = std::find_if(LIMIT_NAMES.begin(), LIMIT_NAMES.end(),
                                     [key](const auto& pair) { return pair.first == key; });
    if (named == LIMIT_NAMES.end()) throw core::InvalidValue("Unknown compaction limit: " + name);
    if (!limit.is_int64() || limit.as_int() < 0) {
      throw core::InvalidValue("compaction limit " + name + " must be a whole number of 0 or more");
    }
    if (!value.empty()) value += ',';
    value += std::string(named->second) + "=" + std::to_string(limit.as_int());
  }
  return value;
}

}  // namespace

service::compaction::ApplyOptions compaction_options(const JsonObject& limits, std::string_view agent) {
  namespace optimizing = brindlecoast::standalone::server::optimizing;
  namespace dialect = service::dialect;
  // The routes a run session's clients send to.
  const bool messages = speaks_messages(agent);
  const std::string_view path = messages ? "/v1/messages" : "/v1/responses";
  brindlecoast::net::Headers headers;
  headers.add("x-pelmora-compaction", launcher_value(limits));
  const optimizing::CompactionLimits proxy = optimizing::compaction_limits(
      path, headers, dialect::recovery_provider(path, messages ? dialect::Provider::anthropic : dialect::Provider::openai),
      false);
  service::compaction::ApplyOptions options = optimizing::compaction_options(proxy, {}, 0);
  options.now.reset();
  return options;
}

std::int64_t outside_estimate(std::int64_t overhead, std::int64_t visible, std::int64_t tokens) {
  const double per_token = tokens > 0 ? static_cast<double>(visible) / static_cast<double>(tokens)
                                      : service::compaction::EST_PER_TOKEN;
  const double outside = static_cast<double>(std::max<std::int64_t>(0, overhead)) * per_token;
  // A recorded total and an image-heavy list can ask for any figure; it is
  // held where a double still counts whole tokens.
  return outside < static_cast<double>(OUTSIDE_MOST) ? static_cast<std::int64_t>(std::llround(outside)) : OUTSIDE_MOST;
}

std::vector<std::string> store_compacted(service::durable::DurableState& durable, std::unordered_set<std::string>& stored,
                                         const service::compaction::Table& table, std::size_t piece_bytes) {
  // A compaction stores every text its head removes, those an earlier
  // compaction removed too. A handle names its text's digest, so the store
  // would only replace a row it holds by the same text, sealing and
  // writing it again. Only the texts not stored yet go to the store, each
  // once, and in pieces: a transaction holds the pages it writes until it
  // commits.
  std::unordered_set<std::string_view> met;
  service::compaction::Table piece;
  std::size_t held = 0;
  bool full = false;
  const auto flush = [&] {
    if (piece.empty() || full) return;
    const std::vector<std::string> kept = durable.store_elisions(REPLAY_TENANT, piece, service::compaction::HANDLE_TTL);
    // The store keeps a table's texts in order until the first new one it
    // has no room for, and no text after it.
    full = kept.size() < piece.size();
    // Bounded as the store is: it holds at most so many rows for a tenant.
    stored.insert(kept.begin(), kept.end());
    piece.clear();
    held = 0;
  };
  for (const auto& entry : table) {
    if (stored.contains(entry.first) || !met.insert(entry.first).second) continue;
    piece.push_back(entry);
    held += entry.second.size();
    if (held >= piece_bytes) flush();
  }
  flush();
  // What the store would have answered for the whole table: its handles up
  // to the first new text not kept.
  std::vector<std::string> out;
  out.reserve(table.size());
  for (const auto& entry : table) {
    if (!stored.contains(entry.first)) break;
    out.push_back(entry.first);
  }
  return out;
}

void Replay::full_turn(const Recorded& request, const Messages& messages, const RequestTerms& terms, Sizer& sizer,
                       std::optional<Messages>& prev, std::int64_t prev_total, const _Needed& needed,
                       std::unordered_set<std::string>& evaluated, Counters& result, Bodies& bodies,
                       WireFacts& facts) {
  const Profile& profile = *profile_;
  const std::string& field = request.field;
  const Json& body = bodies.current();

  // Compaction, decided as the proxy decides it: its limits on its estimate
  // of the whole prompt, of which the transcript keeps the messages only.
  // What the compactor sends is its own body; a request it leaves alone is
  // sent as recorded.
  std::optional<Json> compacted_own;
  JsonArray cchanges;
  if (profile.compaction && !profile.compaction->empty()) {
    service::compaction::ApplyOptions options = compaction_;
    // The store is looked up when the compactor calls, not now.
    options.store = [this](const service::compaction::Table& table) {
      return store_compacted(service::durable::of(*store_), stored_, table);
    };
    options.now = request.t && *request.t != 0 ? *request.t : clock_->wall();
    options.outside_chars =
        outside_chars(outside_estimate(terms.overhead, estimate(messages, facts), sizer.sum(messages)));
    service::compaction::Applied applied =
        timed(stats_.compactor_seconds, [&] { return compactor_->apply(body, std::string(FULL_SCOPE), options); });
    compacted_own = std::move(applied.body);
    cchanges = std::move(applied.changes);
  }
  const Json& compacted = compacted_own ? *compacted_own : body;
  // A compaction is the request that built a new head; the requests sent
  // with that head afterwards carry its record marked "carried".
  const auto built = std::count_if(cchanges.begin(), cchanges.end(), [](const Json& change) {
    const Json* carried = change.is_object() ? change.find("carried") : nullptr;
    return !core::truthy(carried);
  });
  result.add("full_compactions", static_cast<std::int64_t>(built));
  // The requests replayed before this one count it from 0.
  if (built > 0) stats_.compacted_at.push_back(stats_.requests);
  for (const Json& change : cchanges) add_saving(full_encodings_, change);
  if (!cchanges.empty()) {
    carry_ = 0;
    // The compacted head keeps a handle to everything it replaced.
    if (profile.engine) full_->forget_recovered(FULL_SCOPE);
  }

  Messages sent;
  if (profile.engine) {
    // Without a compaction in force the list is the recorded one.
    const std::size_t freeze =
        prev_total != 0 && cchanges.empty()
            ? freeze_of(compacted.as_object().at(field).as_array(), messages, prev_total, terms.overhead, sizer)
            : 0;
    service::engine::ApplyOptions options;
    options.fidelity = "lossy_code";
    options.budget_ms = budget_ms_;
    options.elision = service::engine::DurablePair{&service::durable::of(*store_).engine_port(), std::string(REPLAY_TENANT)};
    options.tuning = Json(tuning_);
    options.tables = Json(tables_);
    options.freeze_before = freeze;
    options.offload_tools = profile.recovery;
    options.elide_code = code_on_ && profile.code;
    service::engine::ApplyResult applied =
        timed(stats_.engine_seconds, [&] { return full_->apply(compacted, FULL_SCOPE, options); });
    for (const Json& change : applied.changes) add_saving(full_encodings_, change);
    if (applied.body) {
      sent = adopt(std::move(applied.body->as_object().at(field).as_array()), messages, prev ? &*prev : nullptr);
    } else if (compacted_own) {
      sent = adopt(JsonArray(compacted.as_object().at(field).as_array()), messages, prev ? &*prev : nullptr);
    } else {
      sent = messages;
    }
  } else if (compacted_own) {
    sent = adopt(std::move(compacted_own->as_object().at(field).as_array()), messages, prev ? &*prev : nullptr);
  } else {
    sent = messages;
  }

  // Pricing, with the tokens of fetched text the client carries itself.
  std::vector<std::int64_t> sizes;
  sizes.reserve(sent.size());
  std::int64_t all = 0;
  for (const Message& m : sent) all += sizes.emplace_back(sizer.size(m));
  std::optional<std::size_t> cut;
  if (prev) {
    cut = first_change(*prev, sent);
    // The client's history changed under what it carried.
    if (*cut < prev->size()) carry_ = 0;
  }
  const std::int64_t carried = profile.engine ? 0 : carry_;
  Cost cost;
  if (terms.cold || !prev) {
    cost.written = terms.overhead + all + carried;
  } else {
    std::int64_t before = 0;
    for (std::size_t i = 0; i < *cut && i < sizes.size(); ++i) before += sizes[i];
    cost.read = terms.overhead + before + carried;
    cost.written = all - before;
  }

  // Fetches: each handle judged once per session.
  const std::vector<std::string> fresh = fresh_handles(sent, facts, evaluated);
  if (!fresh.empty() && needed) {
    const auto wanted = relied_on(service::durable::of(*store_).read_elisions(REPLAY_TENANT, fresh), sent, needed);
    if (!wanted.empty()) {
      result.add("full_fetches", std::int64_t{1});
      cost.read += terms.overhead + all + carried;
      const std::int64_t got = tokens_of(wanted);
      cost.written += got + FETCH_CALL_TOKENS;
      if (profile.engine) {
        const std::optional<std::string> anchor = service::engine::Engine::anchor_key(compacted);
        full_->mark_recovered(FULL_SCOPE, wanted, anchor ? std::optional<std::string_view>(*anchor) : std::nullopt);
      } else {
        carry_ += got;
      }
    }
  }
  charge(result, "full", cost, terms);
  prev = std::move(sent);
}

}  // namespace pelmora_shell::benchmark
