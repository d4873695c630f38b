/*
 * Validates and stores lists of tool definitions as plane records, and ranks a stored list against
 * a free-text query. Both entry points check their plain arguments first, then open one
 * transaction, take the tenant lock and leave storage, decoding and permission checks to the
 * ControlPlane. catalog writes the project, tools and digest that discover later reads back, so
 * the field names must agree between the two.
 */
#include "brindlecoast/service/control/catalogs.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <unordered_set>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/core/unicode.hpp"
#include "brindlecoast/service/control.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/storage/denied.hpp"
#include "brindlecoast/service/storage/kernel.hpp"
#include "brindlecoast/service/tool_schemas.hpp"
#include "brindlecoast/service/control/catalogs_refusals.hpp"
#include "brindlecoast/service/control/plane_refusals.hpp"

namespace brindlecoast::service::control {

namespace {

using core::Json;
using core::JsonArray;
using core::JsonObject;
using storage::Denied;

constexpr std::string_view kKind = "catalog";

// Works byte by byte on ASCII ranges, so it ignores the locale and turns down the bytes of a
// multi-byte UTF-8 character. An empty name fails, which lets catalog pass an empty view for a
// missing one.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxToolName) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  });
}

void accept_schema(const Json& schema) { tool_schemas::validate_schema(schema); }

// Treats a non-object, a missing key and an explicit null alike by yielding null for each. The
// reference points into value or at the shared static null, so value must outlive it.
const Json& member(const Json& value, std::string_view key) {
  static const Json none;
  const Json* found = value.is_object() ? value.find(key) : nullptr;
  return found != nullptr ? *found : none;
}

std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and add nothing: "é" is the bytes C3 A9, of
  // which C3 counts and A9 does not, giving 1.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// The distinct terms of a text: maximal runs of word characters of its full
// case folding.
std::set<std::string> terms(std::string_view text) {
  const std::string folded = core::unicode::casefold(text);
  std::set<std::string> out;
  std::size_t pos = 0;
  std::size_t run = std::string::npos;
  // next moves pos past the code point it decodes, so at keeps that code point's start and a
  // non-word character ends the run just before it. "Read_file v2.1" yields read_file, v2 and 1.
  while (pos < folded.size()) {
    const std::size_t at = pos;
    const char32_t cp = core::text::next(folded, pos);
    if (core::unicode::is_word(cp)) {
      if (run == std::string::npos) run = at;
    } else if (run != std::string::npos) {
      out.emplace(folded.substr(run, at - run));
      run = std::string::npos;
    }
  }
  // A run that reaches the end of the text meets no closing character, so it is added here.
  if (run != std::string::npos) out.emplace(folded.substr(run));
  return out;
}

}  // namespace

Json catalog(ControlPlane& plane, std::string_view tenant, std::string_view actor, const Json& key, const Json& tools,
             const Json& expected, const Json& project) {
  if (!tools.is_array() || tools.size() > kMaxCatalogTools) throw Denied(catalogs::refusals::invalid_catalog);
  std::unordered_set<std::string> seen;
  for (const Json& entry : tools.as_array()) {
    // Each entry's shape before its name is compared with the others'.
    const Json* name = entry.is_object() ? entry.find("name") : nullptr;
    const Json* schema = entry.is_object() ? entry.find("inputSchema") : nullptr;
    if (!entry.is_object() || (name != nullptr && !name->is_string()) ||
        !valid_name(name != nullptr ? name->as_string() : std::string_view()) || schema == nullptr ||
        !schema->is_object()) {
      throw Denied(catalogs::refusals::invalid_tool_schema);
    }
    // name is not null here, since a missing name has already failed valid_name. A repeated name
    // is refused before its schema is checked.
    if (!seen.insert(name->as_string()).second) throw Denied(catalogs::refusals::duplicate_tool_name);
    try {
      accept_schema(*schema);
    } catch (const core::Error&) {
      // The caller sees one refusal code, with the schema checker's own error nested inside it.
      std::throw_with_nested(Denied(catalogs::refusals::invalid_tool_schema));
    }
  }
  // Built, and every schema checked, before any lock is taken.
  JsonObject built;
  built.set("owner", Json(std::string(actor)));
  built.set("project", project);
  built.set("tools", tools);
  // Digests the canonical form of the tool list alone, so owner and project do not affect it.
  built.set("sha256", Json(core::sha256_hex(canonical(tools))));
  Json value(std::move(built));

  storage::kernel::Kernel& store = plane.store();
  return store.tx(tenant, [&](sql::Connection& c) {
    durable::of(store)._lock(c, tenant);
    // With a project set, the actor needs a writing role in it; without one this passes, because
    // owner was just set to the actor.
    plane._access(c, tenant, value, actor, true);
    if (std::optional<RecordRow> row = plane._row(c, tenant, kKind, key)) {
      const Json stored = plane._open(*row);
      // The stored value is checked as well, since its owner or project may differ from the one
      // sent.
      plane._access(c, tenant, stored, actor, true);
      if (member(stored, "project") != project) throw Denied(catalogs::refusals::catalog_scope_change);
      // Another editor of a project may replace its catalog, yet the stored owner is carried over.
      value.as_object().set("owner", member(stored, "owner"));
    }
    return plane._write(c, tenant, kKind, key, value, expected);
  });
}

Json discover(const ControlPlane& plane, std::string_view tenant, std::string_view actor, const Json& key,
              const Json& query, const Json& names, const Json& limit) {
  const std::int64_t most = durable::integer(limit, 1, kMaxDiscoveryLimit, brindlecoast::service::control::refusals::invalid_limit);
  if (!query.is_string() || code_points(query.as_string()) > kMaxDiscoveryQuery) {
    throw Denied(catalogs::refusals::invalid_discovery);
  }
  std::optional<std::set<std::string>> wanted;
  // Null names leaves wanted unset and filters nothing, while an empty array gives an empty filter
  // that no tool passes.
  if (!names.is_null()) {
    if (!names.is_array()) throw Denied(catalogs::refusals::invalid_discovery);
    wanted.emplace();
    for (const Json& name : names.as_array()) {
      if (!name.is_string()) throw Denied(catalogs::refusals::invalid_discovery);
      wanted->insert(name.as_string());
    }
  }
  const std::set<std::string> asked = terms(query.as_string());

  storage::kernel::Kernel& store = plane.store();
  return store.tx(tenant, [&](sql::Connection& c) {
    durable::of(store)._lock(c, tenant);
    const Json record = plane._get(c, tenant, kKind, key);
    const Json& value = record.at("value");
    plane._access(c, tenant, value, actor);

    // Both pointers reach into record, which must therefore stay alive and unchanged until the
    // chosen entries are copied.
    struct Candidate {
      std::size_t score;
      const std::string* name;
      const Json* entry;
    };
    std::vector<Candidate> candidates;
    const Json& listed = member(value, "tools");
    if (listed.is_array()) {
      for (const Json& entry : listed.as_array()) {
        // An imported catalog may hold entries that are not tools: they are
        // no candidates.
        const Json& name = member(entry, "name");
        if (!name.is_string()) continue;
        if (wanted && wanted->count(name.as_string()) == 0) continue;
        const Json& description = member(entry, "description");
        const std::set<std::string> own =
            terms(name.as_string() + " " + (description.is_string() ? description.as_string() : std::string()));
        std::size_t score = 0;
        // Each distinct query term adds 0 or 1, however often the tool repeats it: {read, file}
        // against {read, a, file, twice} scores 2.
        for (const std::string& term : asked) score += own.count(term);
        candidates.push_back({score, &name.as_string(), &entry});
      }
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
      if (a.score != b.score) return a.score > b.score;
      return *a.name < *b.name;
    });
    JsonArray chosen;
    for (const Candidate& candidate : candidates) {
      if (static_cast<std::int64_t>(chosen.size()) >= most) break;
      // Scores descend, so the first zero means no later candidate matches either.
      if (!asked.empty() && candidate.score == 0) break;
      chosen.push_back(*candidate.entry);
    }
    // Counts every candidate that passed the names filter, zero scores included: scores 2, 1, 0, 0
    // under a limit of 10 return two tools and a remaining count of 2.
    const auto remaining = static_cast<std::int64_t>(candidates.size() - chosen.size());
    JsonObject out;
    out.set("catalog_revision", record.at("revision"));
    out.set("catalog_sha256", member(value, "sha256"));
    out.set("tools", Json(std::move(chosen)));
    out.set("remaining_count", Json(remaining));
    out.set("execution", Json("client_must_implement_advertised_tools"));
    return Json(std::move(out));
  });
}

}  // namespace brindlecoast::service::control
