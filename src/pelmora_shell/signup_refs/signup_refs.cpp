/*
 * Checks ref codes, stores the first one an account brings, and turns the stored rows into counts
 * per source and per code. from_cookies() and record() both pass through valid(), so a malformed
 * code is neither taken from a cookie nor inserted. by_ref() fetches the signups first, then asks
 * the outbox about those tenants in chunks, and does the grouping in memory. The queries spell out
 * the table and column names, so a change to the table declaration must be repeated in them.
 */
#include "pelmora_shell/signup_refs.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/service/commerce.hpp"

namespace pelmora_shell::signup_refs {

namespace {

constexpr std::string_view NAME = "signup_refs";

// The width of ref is MAX_REF, the same bound valid() enforces, so an accepted code fits its
// column.
const sql::Table declared("pelmora_signup_refs", {sql::Column("tenant", sql::Type::String, 100).primary_key(),
                                                  sql::Column("ref", sql::Type::String, MAX_REF).not_null().indexed(),
                                                  sql::Column("created", sql::Type::Double).not_null()});

// Compares plain byte ranges, so the locale has no say and bytes from 0x80 up, as in UTF-8
// letters, are refused.
bool code_character(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// One entry of the report, keyed by its name.
struct Tally {
  std::string ref;  // empty in a source entry
  std::string source;
  std::int64_t signups = 0;
  std::int64_t activated = 0;
  // The name doubles as the tie-break in ordered(): the code for a refs entry, the source for a
  // sources entry.
  const std::string& name() const { return ref.empty() ? source : ref; }
};

// Consumes the map; the keys can be dropped because each tally carries its own name.
std::vector<Tally> ordered(std::map<std::string, Tally> map) {
  std::vector<Tally> list;
  list.reserve(map.size());
  for (auto& [key, tally] : map) list.push_back(std::move(tally));
  // Names within one map differ, so ties are fully settled and the result is deterministic. With b
  // at 5 signups, a at 5 and c at 7, the order is c, a, b.
  std::sort(list.begin(), list.end(), [](const Tally& a, const Tally& b) {
    if (a.signups != b.signups) return a.signups > b.signups;
    return a.name() < b.name();
  });
  return list;
}

}  // namespace

const sql::Table& SIGNUP_REFS() { return declared; }

storage::kernel::Module module() {
  return storage::kernel::Module{std::string(NAME), 1, [](sql::MetaData& meta) { meta.add(declared); }, {}};
}

void install(storage::kernel::Kernel& kernel) { kernel.add(module()); }

void ensure_table(storage::kernel::Kernel& kernel) { kernel.attach(module()); }

std::optional<std::string> valid(std::optional<std::string_view> value) {
  // The length is counted in bytes: 64 pass, 65 do not. An empty value needs its own test because
  // all_of is true on an empty range.
  if (!value || value->empty() || value->size() > MAX_REF) return std::nullopt;
  if (!std::all_of(value->begin(), value->end(), [](char c) { return code_character(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  return std::string(*value);
}

std::optional<std::string> from_cookies(const std::map<std::string, std::string>* cookies) {
  if (!cookies) return std::nullopt;
  for (std::string_view name : COOKIES) {
    auto found = cookies->find(std::string(name));
    if (found == cookies->end()) continue;
    if (auto code = valid(found->second)) return code;
  }
  return std::nullopt;
}

std::string source_of(std::string_view ref) {
  // "r-ClaudeCode-ab12" has its last dash at index 12 and gives "r-ClaudeCode"; "-ab12" gives an
  // empty source.
  const std::size_t dash = ref.rfind('-');
  return std::string(dash == std::string_view::npos ? ref : ref.substr(0, dash));
}

bool record(sql::Connection& conn, std::string_view tenant, std::optional<std::string_view> ref,
            std::optional<double> now) {
  const std::optional<std::string> code = valid(ref);
  if (!code) return false;
  // This look-up turns a repeated call into a plain false; without it a second code for the
  // account would run into the primary key.
  if (!conn.execute("SELECT tenant FROM pelmora_signup_refs WHERE tenant = :tenant LIMIT 1", {{"tenant", tenant}})
           .empty())
    return false;
  conn.execute("INSERT INTO pelmora_signup_refs (tenant, ref, created) VALUES (:tenant, :ref, :created)",
               {{"tenant", tenant}, {"ref", *code}, {"created", now ? *now : core::system_clock().wall()}});
  return true;
}

std::optional<core::JsonObject> of(sql::Connection& conn, std::string_view tenant) {
  auto result = conn.execute("SELECT tenant, ref, created FROM pelmora_signup_refs WHERE tenant = :tenant",
                             {{"tenant", tenant}});
  // The indexes below follow the column order of the SELECT, so the two must change together.
  const sql::Row* row = result.first();
  if (!row) return std::nullopt;
  core::JsonObject copy;
  copy.set("tenant", core::Json(row->at(0).as_text()));
  copy.set("ref", core::Json(row->at(1).as_text()));
  copy.set("created", core::Json(row->at(2).as_double()));
  return copy;
}

core::JsonObject by_ref(sql::Connection& conn, double since) {
  auto signups = conn.execute("SELECT tenant, ref FROM pelmora_signup_refs WHERE created >= :since", {{"since", since}});
  std::set<std::string> activated;
  const std::string outbox(brindlecoast::service::commerce::OUTBOX);
  // With 1200 signups the chunks hold 500, 500 and 200 tenants. With none the loop body never
  // runs, so an empty IN () list is never sent.
  for (std::size_t start = 0; start < signups.rows.size(); start += CHUNK) {
    const std::size_t end = std::min(signups.rows.size(), start + CHUNK);
    std::string query = "SELECT DISTINCT tenant FROM " + outbox + " WHERE tenant IN (";
    sql::Params params;
    for (std::size_t i = start; i < end; ++i) {
      // Parameter names restart at t0 in each chunk, and the tenants travel as bound values, not
      // as query text.
      const std::string name = "t" + std::to_string(i - start);
      query += (i == start ? ":" : ", :") + name;
      params.set(name, signups.rows[i].at(0).as_text());
    }
    query += ")";
    for (const sql::Row& row : conn.execute(query, params).rows) activated.insert(row.at(0).as_text());
  }

  std::map<std::string, Tally> sources, refs;
  for (const sql::Row& row : signups.rows) {
    const std::string& tenant = row.at(0).as_text();
    const std::string& ref = row.at(1).as_text();
    const std::string source = source_of(ref);
    const bool active = activated.contains(tenant);
    // Each signup is counted twice, once under its source with an empty code and once under the
    // full code. If "r-x-1" is activated and "r-x-2" is not, source "r-x" gets 2 signups and 1
    // activated, while each code gets 1 signup.
    for (auto [map, key, code] : {std::tuple{&sources, source, std::string()}, std::tuple{&refs, ref, ref}}) {
      // An existing entry is left as it is, so the zeroed Tally only takes effect the first time a
      // key appears.
      auto [it, fresh] = map->try_emplace(key, Tally{code, source});
      ++it->second.signups;
      it->second.activated += active ? 1 : 0;
    }
  }

  const auto listed = [](std::map<std::string, Tally> map, bool with_ref) {
    core::JsonArray list;
    for (const Tally& tally : ordered(std::move(map))) {
      core::JsonObject entry;
      if (with_ref) entry.set("ref", core::Json(tally.ref));
      entry.set("source", core::Json(tally.source));
      entry.set("signups", core::Json(tally.signups));
      entry.set("activated", core::Json(tally.activated));
      list.push_back(core::Json(std::move(entry)));
    }
    return core::Json(std::move(list));
  };
  core::JsonObject report;
  report.set("since", core::Json(since));
  report.set("sources", listed(std::move(sources), false));
  report.set("refs", listed(std::move(refs), true));
  return report;
}

}  // namespace pelmora_shell::signup_refs
