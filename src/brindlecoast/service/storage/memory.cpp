// Encrypted tenant memory: notes sealed at rest under the storage key, found
// again through keyed digests of their words, never through their text.
#include <algorithm>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/core/unicode.hpp"
#include "brindlecoast/service/storage/convert.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage/refusals.hpp"

namespace brindlecoast::service::storage {

namespace {

constexpr std::size_t kMaxNoteBytes = 65536;
constexpr std::int64_t kMinTtl = 60;
constexpr std::int64_t kMaxTtl = 31536000;
constexpr std::int64_t kMaxResults = 50;

// The seal binds a note to its tenant and its id.
std::string associated_data(std::string_view tenant, std::string_view id) {
  return kernel::aad_for(MEMORY, {{"tenant", tenant}, {"id", id}});
}

// The term lists travel as one JSON array (a bind parameter per term would
// meet the databases' parameter limits on a long note).
std::string term_list(const std::set<std::string>& terms) {
  core::JsonArray list;
  list.reserve(terms.size());
  for (const std::string& term : terms) list.emplace_back(term);
  return core::dumps(core::Json(std::move(list)));
}

// The elements of the JSON array bound as :terms, as rows of one column
// named "value".
std::string term_rows(const sql::Connection& c) {
  return c.dialect() == sql::Dialect::PostgreSQL ? "SELECT json_array_elements_text(CAST(:terms AS json)) AS value"
                                               : "SELECT value FROM json_each(:terms)";
}

bool memory_enabled(const TenantRecord& record) { return policy_of(record)->fields().memory_enabled.on; }

}  // namespace

std::set<std::string> Store::terms(std::string_view tenant, std::string_view text) const {
  const core::HmacSha256* key = term_key();
  if (key == nullptr) throw Denied(refusals::encrypted_memory_not_configured);
  return terms(*key, tenant, text);
}

std::set<std::string> Store::terms(const core::HmacSha256& key, std::string_view tenant, std::string_view text) {
  const std::string folded = core::unicode::casefold(text);
  // Maximal runs of two or more word characters, each once.
  std::set<std::string_view> words;
  std::size_t pos = 0;
  std::size_t start = 0;
  std::size_t length = 0;
  auto close_run = [&](std::size_t end) {
    if (length >= 2) words.insert(std::string_view(folded).substr(start, end - start));
    length = 0;
  };
  while (pos < folded.size()) {
    const std::size_t at = pos;
    const char32_t cp = core::text::next(folded, pos);
    if (core::unicode::is_word(cp)) {
      if (length == 0) start = at;
      ++length;
    } else {
      close_run(at);
    }
  }
  close_run(folded.size());

  std::set<std::string> digests;
  std::string message(tenant);
  message.push_back('\0');
  const std::size_t prefix = message.size();
  for (std::string_view word : words) {
    message.resize(prefix);
    message.append(word);
    digests.insert(core::hex_lower(key.digest(message)));
  }
  return digests;
}

void Store::write_terms(sql::Connection& c, std::string_view tenant, std::string_view memory,
                        const std::set<std::string>& digests) {
  if (digests.empty()) return;
  c.execute("INSERT INTO memory_terms (tenant, memory, term) SELECT :tenant, :memory, t.value FROM (" + term_rows(c) +
                ") t",
            {{"tenant", tenant}, {"memory", memory}, {"terms", term_list(digests)}});
}

core::JsonObject Store::memory_save(std::string_view tenant, const core::Json& text, const core::Json& ttl) {
  // Texts are generalized UTF-8: a surrogate has no UTF-8 form to seal.
  if (!text.is_string() || text.as_string().empty() || text.as_string().size() > kMaxNoteBytes ||
      core::text::has_surrogate(text.as_string()) || !ttl.is_int64() || ttl.as_int() < kMinTtl ||
      ttl.as_int() > kMaxTtl) {
    throw core::InvalidValue("Invalid memory text/TTL");
  }
  if (cipher() == nullptr) throw Denied(refusals::encrypted_memory_not_configured);
  const std::string& note = text.as_string();
  const std::string id = core::uuid4();
  const std::string nonce = core::random_bytes(core::Aes256Gcm::kNonceSize);
  const std::string sealed = nonce + cipher()->encrypt(nonce, note, associated_data(tenant, id));
  // Pure work, done before the tenant's row is locked.
  const std::set<std::string> digests = terms(tenant, note);
  tx(tenant, [&](sql::Connection& c) {
    const TenantRecord record = this->tenant(tenant, &c, true);
    if (!memory_enabled(record)) throw Denied(core::Refusals::memory_disabled);
    const double moment = now();
    const std::int64_t live =
        c.execute("SELECT COUNT(*) FROM memories WHERE tenant = :tenant AND expires > :now",
                  {{"tenant", tenant}, {"now", moment}})
            .scalar()
            .as_int();
    const config::Count& limit = policy_of(record)->fields().memory_max_items;
    if (live >= limit.limit("memory_max_items")) throw Denied(refusals::memory_item_limit);
    c.execute(
        "INSERT INTO memories (id, tenant, ciphertext, created, expires) "
        "VALUES (:id, :tenant, :ciphertext, :created, :expires)",
        {{"id", id},
         {"tenant", tenant},
         {"ciphertext", sql::Bytes{sealed}},
         {"created", moment},
         {"expires", moment + static_cast<double>(ttl.as_int())}});
    write_terms(c, tenant, id, digests);
    audit(c, tenant, "memory.saved", core::JsonObject{{"id", id}});
  });
  return core::JsonObject{{"id", id}, {"expires_in", ttl}};
}

std::vector<core::JsonObject> Store::memory_search(std::string_view tenant, std::string_view query,
                                                   const core::Json& limit) {
  if (cipher() == nullptr) throw Denied(refusals::encrypted_memory_not_configured);
  const std::optional<std::int64_t> asked = integer_of(limit);
  if (!asked) throw core::InvalidValue("Invalid limit");
  const std::int64_t count = std::min(std::max<std::int64_t>(*asked, 1), kMaxResults);
  std::optional<std::string> wanted;
  if (!query.empty()) {
    const std::set<std::string> digests = terms(tenant, query);
    // A query without a word matches nothing.
    if (digests.empty()) {
      tx(tenant, [&](sql::Connection& c) {
        if (!memory_enabled(this->tenant(tenant, &c, false))) throw Denied(core::Refusals::memory_disabled);
      });
      return {};
    }
    wanted = term_list(digests);
  }
  struct Sealed {
    std::string id;
    std::string ciphertext;
    double created;
    double expires;
  };
  std::vector<Sealed> found = tx(tenant, [&](sql::Connection& c) {
    if (!memory_enabled(this->tenant(tenant, &c, false))) throw Denied(core::Refusals::memory_disabled);
    sql::Params params{{"tenant", tenant}, {"now", now()}, {"limit", count}};
    std::string sql;
    if (wanted) {
      // The matching notes come from the term index first and each is then
      // read by its key, whatever the planner guesses of the list's length:
      // the work grows with the matches, never with the tenant's other notes.
      // (OFFSET 0 keeps PostgreSQL from flattening the per-match read into
      // a join it could hash over every note.)
      const std::string hits =
          "(SELECT DISTINCT memory FROM memory_terms WHERE tenant = :tenant AND term IN (" + term_rows(c) + ")) h";
      const std::string note =
          "SELECT id, ciphertext, created, expires FROM memories WHERE id = h.memory AND tenant = :tenant "
          "AND expires > :now";
      sql = c.dialect() == sql::Dialect::PostgreSQL
                ? "SELECT m.id, m.ciphertext, m.created, m.expires FROM " + hits + " CROSS JOIN LATERAL (" + note +
                      " OFFSET 0) m"
                : "SELECT m.id, m.ciphertext, m.created, m.expires FROM " + hits +
                      " JOIN memories m ON m.id = h.memory WHERE m.tenant = :tenant AND m.expires > :now";
      sql += " ORDER BY m.created DESC LIMIT :limit";
      params.set("terms", *wanted);
    } else {
      sql = "SELECT id, ciphertext, created, expires FROM memories WHERE tenant = :tenant AND expires > :now "
            "ORDER BY created DESC LIMIT :limit";
    }
    std::vector<Sealed> out;
    for (const sql::Row& row : c.execute(sql, params).rows) {
      out.push_back(Sealed{row["id"].as_text(), row["ciphertext"].as_bytes(), row["created"].as_double(),
                           row["expires"].as_double()});
    }
    return out;
  });
  // Opened outside the transaction; each note under the tenant asked for and
  // its own id, so a ciphertext moved to another row or tenant does not open.
  std::vector<core::JsonObject> records;
  records.reserve(found.size());
  for (const Sealed& entry : found) {
    std::optional<std::string> note;
    if (entry.ciphertext.size() >= core::Aes256Gcm::kNonceSize) {
      const std::string_view sealed(entry.ciphertext);
      note = cipher()->decrypt(sealed.substr(0, core::Aes256Gcm::kNonceSize),
                               sealed.substr(core::Aes256Gcm::kNonceSize), associated_data(tenant, entry.id));
    }
    if (!note || !core::text::is_valid(*note) || core::text::has_surrogate(*note)) {
      // One bad entry must not cost the tenant every search.
      reporter_("memory entry " + entry.id + " of tenant " + std::string(tenant) +
                " does not open under the storage key; skipped");
      continue;
    }
    records.push_back(core::JsonObject{{"id", entry.id},
                                       {"text", std::move(*note)},
                                       {"created", entry.created},
                                       {"expires", entry.expires},
                                       {"trust", "user_stored_data"}});
  }
  return records;
}

bool Store::memory_delete(std::string_view tenant, std::string_view identifier) {
  return tx(tenant, [&](sql::Connection& c) {
    this->tenant(tenant, &c, true);
    const sql::Params key{{"tenant", tenant}, {"id", identifier}};
    c.execute("DELETE FROM memory_terms WHERE tenant = :tenant AND memory = :id", key);
    const std::int64_t deleted = c.execute("DELETE FROM memories WHERE tenant = :tenant AND id = :id", key).affected;
    audit(c, tenant, "memory.deleted", core::JsonObject{{"id", identifier}});
    return deleted > 0;
  });
}

}  // namespace brindlecoast::service::storage
