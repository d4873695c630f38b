// Durable session histories.
//
// One call takes up to three attempts of three steps:
//   1. a tenant transaction locks the tenant, purges, reads and opens the
//      scope's row, applies the revision compare-and-swap and classifies the
//      request; an exact repeat is answered from the stored record here;
//   2. the optimizer and the postprocessor run with no transaction open, so
//      a slow optimizer holds no tenant row on PostgreSQL nor SQLite's one
//      write lock, and an optimizer that reaches the store for the same
//      tenant from another thread cannot deadlock;
//   3. a second tenant transaction reads the row again and writes the new
//      record (or drops the row: storage bypass) with its audit events, but
//      only when the row is still the one step 1 classified against; else
//      the call starts over.
// The row's revision together with the nonce of its seal (fresh for every
// write) identifies what step 1 read: a row deleted and written again at the
// same revision meanwhile does not pass for the one classified against.
#include <algorithm>
#include <iterator>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/durable/internal.hpp"
#include "brindlecoast/service/storage/kernel.hpp"
#include "brindlecoast/service/durable/refusals.hpp"

namespace brindlecoast::service::durable {

namespace {

using core::Json;
using core::JsonArray;
using core::JsonObject;
using storage::Denied;

constexpr int kAttempts = 3;
constexpr std::int64_t kMaxRevision = 2147483647;
// The change record member that marks a saving carried from an earlier
// request: the text went out in the form an earlier request chose.
constexpr std::string_view kCarried = "carried";

// The first of "input", "messages" and "contents" that holds an array.
std::optional<std::string_view> conversation_member(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  for (std::string_view name : {"input", "messages", "contents"}) {
    const Json* value = body.find(name);
    if (value != nullptr && value->is_array()) return name;
  }
  return std::nullopt;
}

// The digests a request is compared by, taken before any transaction.
struct Request {
  std::string_view member;
  std::vector<std::string> hashes;  // one per message, in order
  std::string context;              // every other top-level member but "stream"
};

Request digests(const Json& body, std::string_view member) {
  Request out;
  out.member = member;
  const JsonArray& messages = body.at(member).as_array();
  out.hashes.reserve(messages.size());
  for (const Json& message : messages) out.hashes.push_back(digest(core::dumps(message)));
  // The wire form of the object of the remaining members, written in place.
  std::string context = "{";
  for (const auto& [name, value] : body.as_object()) {
    if (name == member || name == "stream") continue;
    if (context.size() > 1) context += ',';
    core::dumps_to(context, Json(name));
    context += ':';
    core::dumps_to(context, value);
  }
  context += '}';
  out.context = digest(context);
  return out;
}

// A stored session record, read back with the strict reader so that number
// lexemes and non-ASCII text come out exactly as they went in. `changes`
// are the change records of the emitted list's texts that went out changed:
// every later request that sends the list again is spared those tokens too.
// A record written without them has none.
struct Record {
  std::vector<std::string> hashes;
  Json emitted;
  std::string context;
  Json version;
  JsonArray changes;
};

Record parse_record(const std::string& plaintext) {
  Json parsed = core::strict_loads(plaintext);
  Record out;
  for (const Json& hash : parsed.at("input_hashes").as_array()) out.hashes.push_back(hash.as_string());
  out.emitted = std::move(parsed.as_object().at("emitted"));
  if (!out.emitted.is_array()) throw core::WrongType("Invalid session record");
  out.context = parsed.at("context").as_string();
  out.version = std::move(parsed.as_object().at("version"));
  if (Json* changes = parsed.as_object().find("changes")) {
    if (!changes->is_array()) throw core::WrongType("Invalid session record");
    out.changes = std::move(changes->as_array());
  }
  return out;
}

// {"input_hashes":...,"emitted":...,"context":...,"version":...} as dumps
// writes it, with the emitted list's text already written, and
// ,"changes":[...] after them when the list carries any.
std::string record_text(const Request& request, std::string_view emitted, std::string_view version,
                        const JsonArray& changes) {
  JsonArray hashes(request.hashes.begin(), request.hashes.end());
  std::string out = "{\"input_hashes\":";
  core::dumps_to(out, Json(std::move(hashes)));
  out += ",\"emitted\":";
  out += emitted;
  out += ",\"context\":";
  core::dumps_to(out, Json(request.context));
  out += ",\"version\":";
  core::dumps_to(out, Json(version));
  if (!changes.empty()) {
    out += ",\"changes\":";
    core::dumps_to(out, Json(changes));
  }
  out += '}';
  return out;
}

// The stored records as a request that sends their texts again reports them.
void append_carried(JsonArray& out, const JsonArray& stored) {
  for (const Json& record : stored) {
    if (!record.is_object()) continue;
    core::JsonObject members = record.as_object();
    members.set(std::string(kCarried), Json(true));
    out.push_back(Json(std::move(members)));
  }
}

// A record as the session keeps it: without the carried mark, which each
// request that sends it again adds for itself.
Json kept(const Json& record) {
  if (!record.is_object() || record.find(kCarried) == nullptr) return record;
  core::JsonObject members = record.as_object();
  members.erase(kCarried);
  return Json(std::move(members));
}

std::string session_aad(std::string_view tenant, std::string_view scope, std::int64_t revision) {
  return storage::kernel::aad_for(SESSIONS, {{"tenant", tenant}, {"scope", scope}, {"revision", revision}});
}

// What the first transaction found and decided.
struct Classified {
  std::int64_t revision = 0;           // the stored revision, 0 without a row
  std::optional<std::string> nonce;    // the stored seal's nonce; absent without a row
  std::optional<Record> prior;
  bool replay = false;
  std::string state;
  std::size_t frozen = 0;
  bool representation_changed = false;
};

// The conversation list of a body the optimizer returned.
JsonArray& conversation_of(Json& body, std::string_view member) {
  if (!body.is_object()) throw core::WrongType("optimizer returned a body that is not an object");
  Json& list = body.as_object().at(member);
  if (!list.is_array()) throw core::WrongType("optimizer returned a conversation that is not a list");
  return list.as_array();
}

// The postprocessor's candidate keeps the shape and the frozen prefix.
void check_candidate(const Json& candidate, const JsonArray& rewritten, std::string_view member, std::size_t frozen) {
  const Json* list = candidate.is_object() ? candidate.find(member) : nullptr;
  if (list == nullptr || !list->is_array() || list->size() != rewritten.size()) {
    throw core::InvalidValue("postprocessor changed frozen history");
  }
  const JsonArray& items = list->as_array();
  for (std::size_t i = 0; i < std::min(frozen, items.size()); ++i) {
    if (!(items[i] == rewritten[i])) throw core::InvalidValue("postprocessor changed frozen history");
  }
}

}  // namespace

SessionResult DurableState::session_apply(std::string_view tenant, std::string_view scope, const core::Json& body,
                                          const SessionOptimizer& optimizer, const SessionOptions& options) {
  const std::optional<std::string_view> found = conversation_member(body);
  const bool provider_owned = body.is_object() && truthy(body.find("previous_response_id"));
  if (!found || provider_owned) {
    SessionRewrite step = optimizer(body, 0);
    return SessionResult{step.body ? std::move(*step.body) : body, std::move(step.changes), step.hits,
                         JsonObject{{"state", provider_owned ? "provider_owned" : "unsupported"},
                                    {"reused_messages", 0}}};
  }
  const std::string_view member = *found;
  const std::int64_t ttl = integer(options.ttl, 1, detail::kMaxTtl, refusals::invalid_session_ttl);
  std::optional<std::int64_t> expected;
  if (!options.expected_revision.is_null()) {
    expected = integer(options.expected_revision, 0, kMaxRevision, refusals::invalid_session_revision);
  }
  detail::check_width(scope, 64, "Invalid session scope");
  const Request request = digests(body, member);
  const Json version(options.version);
  const sql::Params key = {{"tenant", tenant}, {"scope", scope}};

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // ---- 1. Classify against the stored row.
    Classified seen = store_.tx(tenant, [&](sql::Connection& c) {
      if (!_lock_policy(c, tenant).sessions_enabled.on) throw Denied(refusals::sessions_disabled);
      _purge(c, SESSIONS, tenant);
      Classified out;
      sql::Result row = c.execute(
          "SELECT revision, ciphertext FROM pelmora_sessions WHERE tenant = :tenant AND scope = :scope" +
              std::string(c.for_update()),
          key);
      if (!row.empty()) {
        out.revision = row.rows.front().at(0).as_int();
        const std::string& sealed = row.rows.front().at(1).as_bytes();
        out.prior = parse_record(_open(sealed, session_aad(tenant, scope, out.revision)));
        out.nonce = sealed.substr(0, core::Aes256Gcm::kNonceSize);
      }
      const Record* prior = out.prior ? &*out.prior : nullptr;
      out.representation_changed = prior != nullptr && (!(prior->version == version) || options.force_reset);
      const bool identical = prior != nullptr && prior->hashes == request.hashes &&
                             prior->context == request.context && prior->version == version && !options.force_reset;
      if (expected && *expected != out.revision && !(identical && *expected == out.revision - 1)) {
        throw Denied(refusals::session_revision_conflict);
      }
      out.replay = identical;
      if (identical) return out;
      if (prior == nullptr) {
        out.state = "new";
      } else if (options.force_reset) {
        out.state = "fidelity_reset";
      } else if (prior->context != request.context) {
        out.state = "context_reset";
      } else if (!(prior->version == version)) {
        out.state = "policy_reset";
      } else if (request.hashes.size() >= prior->hashes.size() &&
                 std::equal(prior->hashes.begin(), prior->hashes.end(), request.hashes.begin())) {
        out.state = "continued";
        out.frozen = prior->hashes.size();
      } else {
        out.state = "edited_reset";
      }
      return out;
    });

    if (seen.replay) {
      // A copy of the body with the stored emitted list in place of the
      // conversation (which is not copied first).
      std::string emitted = core::dumps(seen.prior->emitted);
      JsonObject replayed;
      replayed.reserve(body.size());
      for (const auto& [name, value] : body.as_object()) {
        replayed.insert(name, name == member ? std::move(seen.prior->emitted) : value);
      }
      JsonArray carried;
      append_carried(carried, seen.prior->changes);
      return SessionResult{Json(std::move(replayed)), std::move(carried), 0,
                           JsonObject{{"state", "replayed"},
                                      {"revision", seen.revision},
                                      {"reused_messages", static_cast<std::int64_t>(request.hashes.size())},
                                      {"prefix_sha256", digest(emitted)}}};
    }

    // ---- 2. Optimize, outside every transaction.
    SessionRewrite step = optimizer(body, seen.frozen);
    Json rewritten = step.body ? std::move(*step.body) : body;
    JsonArray changes = std::move(step.changes);
    if (seen.frozen > 0) {
      JsonArray& list = conversation_of(rewritten, member);
      JsonArray spliced = std::move(seen.prior->emitted.as_array());
      const std::size_t keep_from = std::min(seen.frozen, list.size());
      spliced.insert(spliced.end(), std::make_move_iterator(list.begin() + static_cast<std::ptrdiff_t>(keep_from)),
                     std::make_move_iterator(list.end()));
      list = std::move(spliced);
    }
    if (options.postprocessor) {
      try {
        auto [candidate, more] = options.postprocessor(rewritten, seen.frozen);
        check_candidate(candidate, conversation_of(rewritten, member), member, seen.frozen);
        rewritten = std::move(candidate);
        changes.insert(changes.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
      } catch (const core::Rejected&) {
        // Invalid value, wrong type, recursion, out of range: the rewritten
        // body stands. Every other failure propagates.
      }
    }
    conversation_of(rewritten, member);
    // The emitted list's records: the stored prefix's, then the new tail's.
    // The request reports its own first, then the prefix's as carried.
    JsonArray stored;
    if (seen.frozen > 0) stored = seen.prior->changes;
    for (const Json& record : changes) stored.push_back(kept(record));
    if (seen.frozen > 0) append_carried(changes, seen.prior->changes);
    const std::string emitted = core::dumps(rewritten.at(member));
    const std::string record = record_text(request, emitted, options.version, stored);
    const auto size = static_cast<std::int64_t>(record.size());
    const Json prior_version = seen.prior ? seen.prior->version : Json();

    // ---- 3. Write, if the row is still the one classified against.
    std::optional<SessionResult> written = store_.tx(tenant, [&](sql::Connection& c) -> std::optional<SessionResult> {
      if (!_lock_policy(c, tenant).sessions_enabled.on) throw Denied(refusals::sessions_disabled);
      _purge(c, SESSIONS, tenant);
      sql::Result row = c.execute(
          "SELECT revision, substr(ciphertext, 1, 12), size FROM pelmora_sessions "
          "WHERE tenant = :tenant AND scope = :scope" +
              std::string(c.for_update()),
          key);
      const sql::Row* current = row.first();
      if ((current == nullptr) != !seen.nonce ||
          (current != nullptr && (current->at(0).as_int() != seen.revision || current->at(1).as_bytes() != *seen.nonce))) {
        return std::nullopt;
      }
      if (seen.representation_changed) {
        store_.audit(c, tenant, "session.representation_changed",
                     JsonObject{{"scope", scope},
                                {"prior_version", prior_version},
                                {"next_version", version},
                                {"reason", options.force_reset ? "forced_reset" : "policy_version"},
                                {"provider_cache_rebuild_possible", true},
                                {"billed_cost_known", false}});
      }
      std::optional<std::string_view> bypass;
      if (size > session_limit) {
        bypass = "session_size_exceeded";
      } else {
        const sql::Row totals =
            c.execute("SELECT COALESCE(SUM(size), 0), COUNT(*) FROM pelmora_sessions WHERE tenant = :tenant",
                      {{"tenant", tenant}})
                .rows.at(0);
        const std::int64_t own = current != nullptr ? current->at(2).as_int() : 0;
        if (totals.at(0).as_int() - own + size > tenant_session_limit ||
            (current == nullptr && totals.at(1).as_int() >= session_count_limit)) {
          bypass = "session_storage_quota_exceeded";
        }
      }
      if (bypass) {
        if (current != nullptr) {
          c.defer("DELETE FROM pelmora_sessions WHERE tenant = :tenant AND scope = :scope", key);
        }
        store_.audit(c, tenant, "session.storage_bypass",
                     JsonObject{{"scope", scope},
                                {"reason", *bypass},
                                {"record_bytes", size},
                                {"session_limit", session_limit},
                                {"tenant_limit", tenant_session_limit}});
        return SessionResult{body, {}, 0,
                             JsonObject{{"state", "storage_bypass"},
                                        {"revision", 0},
                                        {"reused_messages", 0},
                                        {"storage_reason", *bypass}}};
      }
      const std::int64_t revision = seen.revision + 1;
      sql::Params values = key;
      values.set("revision", revision);
      values.set("ciphertext", sql::Bytes{_seal(record, session_aad(tenant, scope, revision))});
      values.set("size", size);
      values.set("expires", clock->wall() + static_cast<double>(ttl));
      if (current != nullptr) {
        c.defer(
            "UPDATE pelmora_sessions SET revision = :revision, ciphertext = :ciphertext, size = :size, "
            "expires = :expires WHERE tenant = :tenant AND scope = :scope",
            values);
      } else {
        c.defer(
            "INSERT INTO pelmora_sessions (tenant, scope, revision, ciphertext, size, expires) "
            "VALUES (:tenant, :scope, :revision, :ciphertext, :size, :expires)",
            values);
      }
      return SessionResult{Json(), {}, 0,
                           JsonObject{{"state", seen.state},
                                      {"revision", revision},
                                      {"reused_messages", static_cast<std::int64_t>(seen.frozen)},
                                      {"prefix_sha256", digest(emitted)}}};
    });
    if (!written) continue;
    if (written->info.at("state") != Json("storage_bypass")) {
      written->body = std::move(rewritten);
      written->changes = std::move(changes);
      written->hits = step.hits;
    }
    return std::move(*written);
  }
  throw Denied(refusals::session_revision_conflict);
}

}  // namespace brindlecoast::service::durable
