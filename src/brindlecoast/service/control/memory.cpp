// Scoped memory: short statements saved per tenant, each private to its
// owner or open to a project, optionally pinned to the resource text they
// came from; and their lexical search.
#include <algorithm>
#include <map>
#include <set>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/control.hpp"
#include "brindlecoast/service/control/plane.hpp"
#include "brindlecoast/service/control/values.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/relevance.hpp"
#include "brindlecoast/service/storage/denied.hpp"
#include "brindlecoast/service/storage/kernel.hpp"
#include "brindlecoast/service/control/plane_refusals.hpp"

namespace brindlecoast::service::control {

using core::Json;
using values::member;
using values::nonempty_text;

namespace {

bool memory_enabled(const config::Policy& policy) { return policy.memory_enabled.on; }

// A confidence as a double, for the ordering of hits; nothing for a value
// that is no number (a boolean is none).
std::optional<double> number(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  return value.to_double();
}

}  // namespace

// Saves or replaces one memory under the tenant lock. The value is built first and then adjusted:
// a live record supplies the owner, and a source resource supplies the digest. Any refusal on the
// way leaves before _write is reached.
Json ControlPlane::remember(std::string_view tenant, std::string_view actor, const Json& key, const Json& text,
                            const Json& expected, const Json& project, const Json& source, const Json& confidence,
                            const Json& conflict_key, const Json& ttl) {
  if (!values::valid_statement(text, confidence)) throw storage::Denied(refusals::invalid_memory);
  // Called for its refusal alone; the returned string is dropped and the JSON value is what gets
  // stored.
  if (!conflict_key.is_null()) identifier(conflict_key);

  return store_.tx(tenant, [&](sql::Connection& c) {
    // The policy is read through the call that takes the lock, so the enabled check and the write
    // below belong to the same transaction.
    if (!memory_enabled(durable::of(store_)._lock_policy(c, tenant))) {
      throw storage::Denied(core::Refusals::memory_disabled);
    }
    core::JsonObject value;
    value.reserve(8);
    value.set("owner", Json(actor));
    value.set("project", project);
    value.set("text", text);
    value.set("confidence", confidence);
    value.set("conflict_key", conflict_key);
    value.set("source", source);
    value.set("source_sha256", Json());
    value.set("content_type", Json("untrusted_data"));
    // Checks the value as sent: without a project the owner is the actor and it passes, with one
    // the actor must hold a writing role there.
    _access(c, tenant, Json(value), actor, true);

    if (const std::optional<RecordRow> live = _row(c, tenant, "memory", key)) {
      const Json stored = _open(*live);
      _access(c, tenant, stored, actor, true);
      // A memory cannot move between projects by being overwritten. A stored value lacking the
      // field reads as null and so matches a null project.
      if (member(stored, "project") != project) throw storage::Denied(refusals::scope_change_requires_new_memory);
      value.set("owner", member(stored, "owner"));
    }
    // The actor needs read access to the source, and the source must belong to the same project as
    // the memory. Without a source, source_sha256 stays null.
    if (nonempty_text(source)) {
      const Json origin = _get(c, tenant, "resource", source);
      const Json& origin_value = origin.at("value");
      _access(c, tenant, origin_value, actor);
      if (member(origin_value, "project") != project) {
        throw storage::Denied(refusals::memory_source_scope_mismatch);
      }
      // Pins the memory to the resource's digest as of this save. search compares the two again
      // and leaves the memory out once the resource has changed, until it is saved anew.
      value.set("source_sha256", member(origin_value, "sha256"));
    }
    Json written = _write(c, tenant, "memory", key, Json(std::move(value)), expected, ttl);
    core::JsonObject details;
    details.reserve(2);
    // Names who made this save, which may differ from the owner kept in the record.
    details.set("actor", Json(actor));
    details.set("id", written.at("id"));
    store_.audit(c, tenant, "memory.save.v2", details);
    return written;
  });
}

// Ranks the readable memories of exactly one project. Rows are narrowed to candidates first, then
// scored together, filtered by score and cut to the limit, so text the actor may not read affects
// neither scores nor conflict flags.
Json ControlPlane::search(std::string_view tenant, std::string_view actor, const Json& query, const Json& project,
                          const Json& limit) const {
  const std::int64_t most = durable::integer(limit, 1, 50, refusals::invalid_limit);
  if (!query.is_string() || core::text::length(query.as_string()) > relevance::MAX_QUERY_CHARS) {
    throw storage::Denied(refusals::invalid_query);
  }
  // Decides below whether a zero score excludes a memory. A query without words keeps every
  // candidate, ordered by whatever ranks after the score.
  const bool has_terms = !relevance::words(query.as_string()).empty();

  return store_.tx(tenant, [&](sql::Connection& c) {
    if (!memory_enabled(durable::of(store_)._lock_policy(c, tenant))) {
      throw storage::Denied(core::Refusals::memory_disabled);
    }
    const std::vector<RecordRow> rows = _rows(c, tenant, "memory");
    // row points into rows, which is const and outlives the candidates, while value owns the
    // decoded JSON.
    struct Candidate {
      const RecordRow* row;
      Json value;
    };
    std::vector<Candidate> candidates;
    for (const RecordRow& row : rows) {
      Json value = _open(row);
      if (member(value, "project") != project) continue;
      // One refused row must not fail the whole search, so the catch sits inside the loop. It
      // covers the memory's own access check, a source that is gone or expired, and a source the
      // actor cannot read.
      try {
        _access(c, tenant, value, actor);
        const Json& source = member(value, "source");
        if (nonempty_text(source)) {
          const Json origin = _get(c, tenant, "resource", source);
          _access(c, tenant, origin.at("value"), actor);
          if (member(origin.at("value"), "sha256") != member(value, "source_sha256")) continue;
        }
      } catch (const storage::Denied&) {
        continue;  // unreadable or unverifiable: left out without a trace
      }
      candidates.push_back({&row, std::move(value)});
    }

    // The candidates alone are the corpus: their texts give the statistics.
    // (Views into the values, which stay where they are from here on.)
    std::vector<std::string_view> texts;
    texts.reserve(candidates.size());
    for (const Candidate& candidate : candidates) {
      const Json& text = member(candidate.value, "text");
      // texts, score and candidates share one index, so an unsuitable text raises an error here;
      // skipping it would shift the entries after it.
      if (!text.is_string()) throw core::WrongType("relevance documents must be text");
      texts.push_back(text.as_string());
    }
    const std::vector<double> score = relevance::scores(query.as_string(), texts);

    // Distinct texts per conflict label, over every candidate.
    std::map<std::string_view, std::set<std::string_view>> groups;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const Json& label = member(candidates[i].value, "conflict_key");
      // The set holds distinct texts, so two memories with the same label and identical text do
      // not conflict. Texts "A" and "B" under one label do, even if the query matches just one of
      // them.
      if (nonempty_text(label)) groups[label.as_string()].insert(texts[i]);
    }
    struct Ranked {
      double score;
      double confidence;
      std::size_t index;
    };
    std::vector<Ranked> kept;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (has_terms && !(score[i] > 0)) continue;
      const std::optional<double> confidence = number(member(candidates[i].value, "confidence"));
      if (!confidence) throw core::WrongType("memory confidence is not a number");
      kept.push_back({score[i], *confidence, i});
    }
    // Strict ordering by score, then confidence, both descending, then id ascending. Ids are
    // unique within a tenant and kind, so ties are fully settled and results repeat.
    const auto before = [&](const Ranked& x, const Ranked& y) {
      if (x.score != y.score) return x.score > y.score;
      if (x.confidence != y.confidence) return x.confidence > y.confidence;
      // Keys are ASCII: byte order is code point order.
      return candidates[x.index].row->id < candidates[y.index].row->id;
    };
    // Capped at the number kept, because partial_sort needs its middle iterator inside the range.
    // With 3 kept and a limit of 10, shown is 3.
    const auto shown = static_cast<std::size_t>(std::min<std::int64_t>(most, static_cast<std::int64_t>(kept.size())));
    std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(shown), kept.end(), before);

    Json out = Json::array({});
    for (std::size_t k = 0; k < shown; ++k) {
      const Candidate& candidate = candidates[kept[k].index];
      const Json& label = member(candidate.value, "conflict_key");
      const Json& source = member(candidate.value, "source");
      core::JsonObject hit;
      // Room for the stored fields plus seven more: three set before them and four after.
      hit.reserve(candidate.value.size() + 7);
      hit.set("id", Json(candidate.row->id));
      hit.set("revision", Json(candidate.row->revision));
      hit.set("expires", Json(candidate.row->expires));
      if (candidate.value.is_object()) {
        for (const auto& [name, item] : candidate.value.as_object()) hit.set(name, item);
      }
      hit.set("score", Json(kept[k].score));
      hit.set("ranking_method", Json("bm25_v1"));
      // Having a source is proof enough at this point, since candidates whose source failed the
      // digest or access check were dropped above.
      hit.set("source_verified", Json(nonempty_text(source)));
      // The label's group was filled from these same candidates, so the lookup finds it; a size
      // above 1 means differing texts.
      hit.set("conflicting", Json(nonempty_text(label) && groups[label.as_string()].size() > 1));
      out.as_array().push_back(Json(std::move(hit)));
    }
    return out;
  });
}

}  // namespace brindlecoast::service::control
