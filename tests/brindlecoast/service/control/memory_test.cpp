// Scoped memory and its search, on every backend.
#include <gtest/gtest.h>

#include "brindlecoast/service/control/records_testing.hpp"
#include "brindlecoast/service/storage/denied.hpp"

namespace brindlecoast::service::control {
namespace {

using core::Json;
using durable::testing::kNow;
using namespace control::testing;

// Wraps remember and search for tenant "t", so that a case spells out only the arguments it is
// about.
class MemoryTest : public ControlTest {
 protected:
  // The expected revision comes last and defaults to 0, which creates an entry; replacing one
  // means passing its current revision.
  Json save(const std::string& actor, const std::string& key, const Json& text, const Json& project = Json(),
            const Json& confidence = Json(1.0), const Json& conflict = Json(), const Json& source = Json(),
            std::int64_t expected = 0) {
    return plane().remember("t", actor, Json(key), text, Json(expected), project, source, confidence, conflict);
  }
  Json find(const std::string& actor, const std::string& query, const Json& project = Json(),
            const Json& limit = Json(10)) {
    return plane().search("t", actor, Json(query), project, limit);
  }
  // Keeps the order of the hits, so a comparison also checks the ranking.
  static std::vector<std::string> ids(const Json& hits) {
    std::vector<std::string> out;
    for (const Json& hit : hits.as_array()) out.push_back(hit.at("id").as_string());
    return out;
  }
  // Writes an empty policy straight into the tenant's row. Nothing turns memory on again, so a
  // test calls this after the saves that must succeed.
  void memory_off() { exec("UPDATE tenants SET policy = '{}' WHERE id = 't'"); }
};

TEST_P(MemoryTest, StatementsAndConfidencesAreCheckedBeforeTheStore) {
  struct Case {
    Json text;
    Json confidence;
    bool saved;
  };
  // The longest accepted statement; the case with one more letter is refused.
  const std::string full(16384, 'x');
  std::string wide;
  // 4,096 characters of four bytes each reach the same 16,384 bytes.
  for (int i = 0; i < 4096; ++i) wide += "\xf0\x9f\x98\x80";
  // Text that is blank by Unicode rules is refused, not just ASCII blanks. A confidence is a
  // number from 0 to 1, integer or double; true, a numeric string and null are not converted.
  const std::vector<Case> cases = {
      {Json(full), Json(1.0), true},
      {Json(wide), Json(0), true},
      {Json(" a "), core::loads("0.5"), true},
      {Json(full + "x"), Json(1.0), false},
      {Json("   \n"), Json(1.0), false},
      {Json("\u3000\u2028\x1f"), Json(1.0), false},
      {Json(5), Json(1.0), false},
      {Json("x"), core::loads("-0.01"), false},
      {Json("x"), core::loads("1.0000001"), false},
      {Json("x"), Json(true), false},
      {Json("x"), Json("0.5"), false},
      {Json("x"), Json(), false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(core::dumps(c.confidence) + " " + std::to_string(n));
    // A key for each case, so that every save is a creation and expected revision 0 fits.
    const std::string key = "k" + std::to_string(n++);
    if (c.saved) {
      // The text comes back as sent: " a " keeps its blanks.
      EXPECT_EQ(save(A, key, c.text, Json(), c.confidence).at("value").at("text"), c.text);
    } else {
      EXPECT_DENIED(save(A, key, c.text, Json(), c.confidence), "invalid_memory", 400);
    }
  }
  // The empty conflict key is refused before the lock, even with memory off.
  memory_off();
  // These four calls fix the order of the checks with memory off. The conflict key and the search
  // limit are judged before the policy, the record key after it: "bad key" gets memory_disabled
  // and not invalid_identifier.
  EXPECT_DENIED(save(A, "k", Json("x"), Json(), Json(1.0), Json("")), "invalid_identifier", 400);
  EXPECT_DENIED(save(A, "bad key", Json("x"), Json("p")), "memory_disabled", 403);
  EXPECT_DENIED(find(A, "x"), "memory_disabled", 403);
  EXPECT_DENIED(find(A, "x", Json(), Json(0)), "invalid_limit", 400);
}

TEST_P(MemoryTest, SavesKeepOwnerScopeAndSourceHash) {
  make_project("p", {{B, "editor"}, {C, "viewer"}});
  // An editor creates the entry and becomes its owner. The confidence is passed as an integer and
  // must appear in the dump as 1, not 1.0.
  const Json first = save(B, "m", Json("x"), Json("p"), Json(1), Json(std::string(128, 'k')));
  EXPECT_EQ(core::dumps(first.at("value")), R"({"owner":")" + B + R"(","project":"p","text":"x","confidence":1,"conflict_key":")" +
                                                std::string(128, 'k') +
                                                R"(","source":null,"source_sha256":null,"content_type":"untrusted_data"})");
  // Another editor replaces it and B stays owner; scope never changes.
  EXPECT_EQ(save(A, "m", Json("y"), Json("p"), Json(1.0), Json(), Json(), 1).at("value").at("owner"), Json(B));
  // The revision named is the current one, so the change from "p" to no project is the cause. The
  // next refusal shows the same for a move to another project that A owns.
  EXPECT_DENIED(save(A, "m", Json("y"), Json(), Json(1.0), Json(), Json(), 2), "scope_change_requires_new_memory",
                409);
  make_project("q");
  EXPECT_DENIED(save(A, "m", Json("y"), Json("q"), Json(1.0), Json(), Json(), 2), "scope_change_requires_new_memory",
                409);
  // A viewer's save gets the same answer as a missing record.
  EXPECT_DENIED(save(C, "v", Json("y"), Json("p")), "record_not_found", 404);
  // The default expected revision 0 asks for a new entry, but "m" already stands at revision 2.
  EXPECT_DENIED(save(A, "m", Json("y"), Json("p")), "revision_conflict", 409);

  // Sources: same scope, readable, live; the hash is pinned.
  plane().resource("t", A, Json("rp"), Json("in p"), Json(0), Json("p"));
  plane().resource("t", A, Json("ra"), Json("a's"));
  // The entry stores the digest of the source's text beside the source id.
  EXPECT_EQ(save(A, "d1", Json("z"), Json("p"), Json(1.0), Json(), Json("rp")).at("value").at("source_sha256"),
            Json(durable::digest("in p")));
  // B cannot read A's resource and gets the answer of a missing one. A can read "rp" in the next
  // call, so there the refusal names the scope: a source in a project cannot back an entry without
  // one.
  EXPECT_DENIED(save(B, "d2", Json("z"), Json(), Json(1.0), Json(), Json("ra")), "record_not_found", 404);
  EXPECT_DENIED(save(A, "d2", Json("z"), Json(), Json(1.0), Json(), Json("rp")), "memory_source_scope_mismatch", 403);
  EXPECT_DENIED(save(A, "d2", Json("z"), Json(), Json(1.0), Json(), Json("none")), "record_not_found", 404);
  // An empty source counts as no source, so there is no hash.
  EXPECT_TRUE(save(A, "d3", Json("z"), Json(), Json(1.0), Json(), Json("")).at("value").at("source_sha256").is_null());
  EXPECT_TRUE(save(A, "d4", Json("z")).at("value").at("confidence").identical(Json(1.0)));
  const std::vector<Json> rows = audits("memory.save.v2");
  // Two saves of "m" and one each of "d1", "d3" and "d4" make five; refused saves leave no row.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_TRUE(rows[0].identical(Json::object({{"actor", B}, {"id", "m"}})));
}

TEST_P(MemoryTest, SearchRanksReadableVerifiedEntriesOfOneScope) {
  save(A, "m1", Json("die Stra\u00dfe"));
  const Json hits = find(A, "STRASSE");
  ASSERT_EQ(hits.size(), 1u);
  const Json& hit = hits.at(0);
  // With one entry, which matches, the BM25 term weight is ln(1 + 0.5 / 1.5) = 0.28768. The entry
  // has exactly the average length and the term occurs once, so the length and frequency factor is
  // 1.
  EXPECT_EQ(core::dumps(Json::array({hit.at("id"), hit.at("score"), hit.at("ranking_method"), hit.at("source_verified"),
                                     hit.at("conflicting")})),
            R"(["m1",0.28768207245178085,"bm25_v1",false,false])");
  // Pins every member and their order. The raw literal is interrupted for the sharp s because
  // escapes have no effect inside it.
  EXPECT_EQ(core::dumps(hit), R"({"id":"m1","revision":1,"expires":)" + core::format_double(kNow + 2592000) +
                                  R"(,"confidence":1.0,"conflict_key":null,"content_type":"untrusted_data","owner":")" + A +
                                  R"(","project":null,"source":null,"source_sha256":null,"text":"die Stra)" "\u00df" R"(e","score":0.28768207245178085,"ranking_method":"bm25_v1","source_verified":false,"conflicting":false})");
  EXPECT_EQ(find(B, "STRASSE").size(), 0u);

  // Ties: higher confidence first, then the smaller key by code point.
  save(A, "a2", Json("other"), Json(), Json(0.5));
  save(A, "a1", Json("other"), Json(), Json(0.5));
  save(A, "B", Json("other"), Json(), Json(0.5));
  save(A, "z", Json("other"), Json(), Json(0.9));
  // The empty query gives no entry a better score, so confidence decides: 1.0, 0.9, then three at
  // 0.5 in key order. "a2" was saved before "a1", so order of saving cannot produce this result.
  EXPECT_EQ(ids(find(A, "")), (std::vector<std::string>{"m1", "z", "B", "a1", "a2"}));
  EXPECT_EQ(ids(find(A, "...", Json(), Json(2))), (std::vector<std::string>{"m1", "z"}));
  EXPECT_EQ(find(A, "absent").size(), 0u);
  // No text here contains the word, and the conflict_key member that every entry carries is not
  // searched.
  EXPECT_EQ(ids(find(A, "conflict")), std::vector<std::string>{});

  // Conflicts count every candidate of the label, matched or not.
  make_project("p", {{B, "viewer"}});
  // "c1" and "c2" share a label but differ in text, which is a conflict; "c3" and "c4" share both
  // label and text, which is not. The query "conflict" finds "conflict_key", so an underscore
  // separates terms here, unlike in tool discovery.
  save(A, "c1", Json("conflict_key A"), Json("p"), Json(1.0), Json("k"));
  save(A, "c2", Json("B"), Json("p"), Json(1.0), Json("k"));
  save(A, "c3", Json("same"), Json("p"), Json(1.0), Json("j"));
  save(A, "c4", Json("same"), Json("p"), Json(1.0), Json("j"));
  const Json scoped = find(B, "conflict", Json("p"));
  ASSERT_EQ(ids(scoped), std::vector<std::string>{"c1"});
  // "c2" does not match the query, yet it still makes "c1" conflicting.
  EXPECT_EQ(scoped.at(0).at("conflicting"), Json(true));
  const Json everything = find(B, "", Json("p"));
  for (const Json& h : everything.as_array()) {
    EXPECT_EQ(h.at("conflicting"), Json(h.at("conflict_key") == Json("k"))) << h.at("id").as_string();
  }
  // A search without access, or in a project that does not exist, finds nothing and is not
  // refused.
  EXPECT_EQ(find(C, "", Json("p")).size(), 0u);
  EXPECT_EQ(find(A, "", Json("nowhere")).size(), 0u);

  // A derived entry is found while its source is live and readable.
  plane().resource("t", A, Json("r"), Json("src"), Json(0), Json("p"), Json(), Json(10));
  save(A, "d", Json("derived"), Json("p"), Json(1.0), Json(), Json("r"));
  EXPECT_EQ(find(B, "derived", Json("p")).at(0).at("source_verified"), Json(true));
  // The source was stored for 10 seconds and is gone at exactly that moment. The entry's own
  // expiry is far off, but it is no longer found without its source.
  clock_.set_wall(kNow + 10);
  EXPECT_EQ(find(B, "derived", Json("p")).size(), 0u);

  // An empty-text project is its own scope, its owner's alone.
  save(A, "e", Json("empty scope"), Json(""));
  EXPECT_EQ(ids(find(A, "empty", Json(""))), std::vector<std::string>{"e"});
  // A null project does not reach into the scope of the empty text.
  EXPECT_EQ(find(A, "empty").size(), 0u);
  EXPECT_EQ(find(B, "empty", Json("")).size(), 0u);
  EXPECT_DENIED(find(A, std::string(4001, 'x')), "invalid_query", 400);
  // Calls search directly because find takes its query as a string.
  EXPECT_DENIED(plane().search("t", A, Json(5)), "invalid_query", 400);
  EXPECT_DENIED(find(A, "", Json(), Json(10.0)), "invalid_limit", 400);
  EXPECT_DENIED(find(A, "", Json(), Json(51)), "invalid_limit", 400);
}

INSTANTIATE_TEST_SUITE_P(Backends, MemoryTest, ::testing::ValuesIn(durable::testing::all_variants()),
                         durable::testing::variant_name);

}  // namespace
}  // namespace brindlecoast::service::control
