// Resources, their byte windows and the deletion of content records, on
// every backend.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/control/records_testing.hpp"
#include "brindlecoast/service/storage/denied.hpp"

namespace brindlecoast::service::control {
namespace {

using core::Json;
using durable::testing::kNow;
using namespace control::testing;

// Each helper fixes the tenant to "t" and wraps plain strings in Json, so a test that needs
// another tenant, an ill-typed text or a lifetime calls plane() directly.
class ResourcesTest : public ControlTest {
 protected:
  // `expected` is the revision the caller believes is live: 0 for a first write, then the revision
  // the last write returned. A null project leaves the resource unscoped.
  Json put(const std::string& actor, const std::string& key, const std::string& text, std::int64_t expected = 0,
           const Json& project = Json()) {
    return plane().resource("t", actor, Json(key), Json(text), Json(expected), project);
  }
  // Revision and bounds stay Json, so a test can pass values of the wrong type, such as true or
  // 1.0.
  Json window(const std::string& actor, const std::string& key, const Json& revision, const Json& start,
              const Json& end) {
    return plane().retrieve("t", actor, Json(key), revision, start, end);
  }
  // Passes expected revision 0, so the tests give a fresh key on each call. The last argument
  // names the resource the memory is derived from, which ties its life to that text.
  Json derive(const std::string& actor, const std::string& key, const std::string& source,
              const Json& project = Json()) {
    return plane().remember("t", actor, Json(key), Json("from " + source), Json(0), project, Json(source));
  }
  // The condition names only the kind, neither actor, project nor source, so tests can see a drop
  // that reaches too far or not far enough.
  std::int64_t memories() { return count("pelmora_records", "kind = 'memory'"); }
};

TEST_P(ResourcesTest, WindowsCutTheBytesOfOneRevision) {
  const Json written = put(A, "r2", "h\u00e9llo");
  EXPECT_EQ(core::dumps(written), R"({"id":"r2","revision":1,"expires":)" + core::format_double(kNow + 86400) +
                                      R"(,"sha256":"3c48591d8d098a4538f5e013dfcf406e948eac4d3277b10bf614e295d6068179","bytes":6})");
  // A window may cut a character; joined windows give back the exact bytes.
  EXPECT_EQ(window(A, "r2", 1, 0, 2).at("data_base64"), Json("aMM="));
  std::string joined;
  for (int at = 0; at < 6; at += 2) {
    const Json part = window(A, "r2", 1, at, at + 2);
    // Each part is decoded before joining, since base64 pieces carry their own padding and cannot
    // simply be concatenated.
    joined += *core::base64_decode(part.at("data_base64").as_string());
  }
  EXPECT_EQ(joined, "h\u00e9llo");
  // Bounds past the end are clamped, not refused: 50 and 60 both become 6, the total size, which
  // leaves an empty window.
  const Json past = window(A, "r2", 1, 50, 60);
  EXPECT_EQ(core::dumps(past), R"({"id":"r2","revision":1,"sha256":"3c48591d8d098a4538f5e013dfcf406e948eac4d3277b10bf614e295d6068179","total_bytes":6,"start":6,"end":6,"data_base64":""})");

  struct Case {
    Json start, end;
    // A null refusal marks bounds that must be accepted.
    const char* refusal;
  };
  // A window may span 65536 bytes: 10 to 65546 is exactly that, 10 to 65547 is one too many. Start
  // and end are also each capped at 4000000, so 4000000 to 4000001 fails on its end although it is
  // one byte wide. When both are out of range the start is reported. Booleans and 1.0 do not count
  // as integers.
  const std::vector<Case> bounds = {
      {0, 65536, nullptr},          {3, 3, nullptr},
      {4000000, 4000000, nullptr},  {10, 65546, nullptr},
      {10, 65547, "invalid_end"},   {70000, 65536, "invalid_end"},
      {4000000, 4000001, "invalid_end"}, {5, 4, "invalid_end"},
      {-1, 0, "invalid_start"},     {4000001, 4000001, "invalid_start"},
      {true, 1, "invalid_start"},   {0, false, "invalid_end"},
      {Json(1.0), 2, "invalid_start"},
  };
  for (const Case& c : bounds) {
    SCOPED_TRACE(core::dumps(c.start) + " " + core::dumps(c.end));
    if (c.refusal == nullptr) {
      EXPECT_EQ(window(A, "r2", 1, c.start, c.end).at("revision"), Json(1));
    } else {
      // Checked before the store: even a missing resource gets these.
      EXPECT_DENIED(window(A, "nothing", 1, c.start, c.end), c.refusal, 400);
    }
  }
  // The revision read before must still be the live one, text changed or not.
  put(A, "r2", "h\u00e9llo", 1);
  // The second write stored the same text as revision 2, so revision 1 is refused even though its
  // bytes would be identical.
  EXPECT_DENIED(window(A, "r2", 1, 0, 2), "resource_revision_changed", 409);
  // B names the live revision, so only ownership can refuse it. The answer equals the one for a
  // missing resource and does not reveal that "r2" exists.
  EXPECT_DENIED(window(B, "r2", 2, 0, 2), "record_not_found", 404);
  EXPECT_DENIED(window(A, "gone", 1, 0, 2), "record_not_found", 404);
  // An empty text is a text.
  EXPECT_EQ(put(A, "empty", "").at("bytes"), Json(0));
  // The end is clamped to 0 here, so a full-width window over an empty text succeeds.
  EXPECT_EQ(window(A, "empty", 1, 0, 65536).at("data_base64"), Json(""));
}

TEST_P(ResourcesTest, WritersKeepOwnerAndScope) {
  make_project("p", {{B, "editor"}, {C, "viewer"}});
  // A viewer's write and a write to an unknown project get the same refusal, so a caller cannot
  // tell the two apart.
  EXPECT_DENIED(put(C, "r", "x", 0, Json("p")), "record_not_found", 404);
  EXPECT_DENIED(put(A, "r", "x", 0, Json("nowhere")), "record_not_found", 404);
  put(B, "r", "one", 0, Json("p"));
  // Another editor replaces it; the first writer stays its owner.
  put(A, "r", "two", 1, Json("p"));
  // The viewer reads it; a resource never changes scope, before any revision check.
  EXPECT_EQ(window(C, "r", 2, 0, 3).at("data_base64"), Json("dHdv"));
  // The live revision is 2, so 9 is wrong as well, yet the scope refusal wins. It also wins for
  // "q", a project this test never creates, where a new resource would get record_not_found as
  // with "nowhere" above.
  EXPECT_DENIED(put(A, "r", "two", 9, Json()), "scope_change_requires_new_resource", 409);
  EXPECT_DENIED(put(A, "r", "two", 9, Json("q")), "scope_change_requires_new_resource", 409);
  // Another actor's unscoped resource is not taken over.
  put(A, "mine", "a's");
  // Revision 1 is the live one, so the refusal comes from ownership and not from a stale revision.
  EXPECT_DENIED(put(B, "mine", "b's", 1), "record_not_found", 404);
  EXPECT_DENIED(plane().resource("t", A, Json("n"), Json(5)), "invalid_resource", 400);
  // These bytes encode a surrogate, which is not valid UTF-8. Such a text raises InvalidValue
  // instead of a coded refusal.
  EXPECT_THROW(plane().resource("t", A, Json("n"), Json(std::string("\xed\xa0\x80"))), core::InvalidValue);

  const std::vector<Json> rows = audits("resource.write");
  // Three writes succeeded: "r" by B, "r" by A, then "mine". The refused ones leave no audit row,
  // which puts A's replacement at index 1.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(core::dumps(rows[1]), R"({"actor":")" + A + R"(","id":"r","sha256":")" + durable::digest("two") +
                                      R"(","revision":2})");
  // Reads the stored record itself, inside a transaction and after taking the tenant's lock,
  // because a window does not show the owner or the scope.
  const Json stored = store().tx("t", [&](sql::Connection& c) {
    durable()._lock(c, "t");
    return plane()._get(c, "t", "resource", Json("r"));
  });
  // The owner is still B although the audit row above names A as the actor of this revision.
  EXPECT_EQ(core::dumps(stored.at("value")), R"({"content_type":"untrusted_data","owner":")" + B +
                                                 R"(","project":"p","sha256":")" + durable::digest("two") +
                                                 R"(","source_revision":null,"text":"two"})");
}

TEST_P(ResourcesTest, ANewTextDropsTheMemoriesOfTheOldOne) {
  make_project("p", {{B, "editor"}});
  put(A, "r", "v1", 0, Json("p"));
  // Two actors derive from "r" and one memory derives from "other", so the drop must cross actors
  // yet stop at its own source.
  derive(A, "m1", "r", Json("p"));
  derive(B, "m2", "r", Json("p"));
  put(A, "other", "o", 0, Json("p"));
  derive(A, "m3", "other", Json("p"));
  // The same text keeps them; another text drops those of this source.
  put(A, "r", "v1", 1, Json("p"));
  EXPECT_EQ(memories(), 3);
  const std::string big(4'000'000, 'x');
  // The oversized text differs from the stored one, so it would drop m1 and m2 if it were written.
  // The refusal must leave both the memories and revision 2 in place, and the next write relies on
  // that revision.
  EXPECT_DENIED(put(A, "r", big, 2, Json("p")), "record_size", 413);
  EXPECT_EQ(memories(), 3);
  put(A, "r", "v2", 2, Json("p"));
  // Only m3 remains, since its source "other" did not change.
  EXPECT_EQ(memories(), 1);
}

TEST_P(ResourcesTest, ForgetDeletesWithDerivedMemories) {
  make_project("p", {{B, "editor"}, {C, "viewer"}});
  put(B, "r", "text", 0, Json("p"));
  for (const char* key : {"m1", "m2", "m3"}) derive(B, key, "r", Json("p"));
  // The final 5 is the memory's lifetime; it ends exactly when the clock is moved to kNow + 5
  // below.
  plane().remember("t", A, Json("m4"), Json("short"), Json(0), Json("p"), Json("r"), Json(1.0), Json(), Json(5));
  derive(A, "m5", "r", Json("p"));
  clock_.set_wall(kNow + 5);  // m4 has expired

  EXPECT_DENIED(plane().forget("t", A, Json("project"), Json("p")), "invalid_deletion_kind", 400);
  // The key is malformed too, but the kind is what gets reported.
  EXPECT_DENIED(plane().forget("t", A, Json("pilot"), Json("bad key")), "invalid_deletion_kind", 400);
  // C may read "r" as a viewer, but deletion needs more than that. For a key that does not exist,
  // the same caller gets a plain "deleted": false.
  EXPECT_DENIED(plane().forget("t", C, Json("resource"), Json("r")), "record_not_found", 404);
  EXPECT_TRUE(plane().forget("t", C, Json("resource"), Json("none")).identical(Json::object({{"deleted", false}})));
  EXPECT_TRUE(plane().forget("t", A, Json("memory"), Json("m5")).identical(
      Json::object({{"deleted", true}, {"derived_deleted", 0}})));
  // Memory off does not stop deletion; an editor deletes another's resource.
  exec("UPDATE tenants SET policy = :p WHERE id = 't'", {{"p", core::dumps(Json::object({}))}});
  // The count is m1, m2 and m3. The expired m4 is not counted, and m5 was already deleted on its
  // own.
  EXPECT_TRUE(plane().forget("t", A, Json("resource"), Json("r")).identical(
      Json::object({{"deleted", true}, {"derived_deleted", 3}})));
  EXPECT_TRUE(plane().forget("t", A, Json("resource"), Json("r")).identical(Json::object({{"deleted", false}})));
  const std::vector<Json> rows = audits("content.delete");
  // The two rows are m5 and "r". Refused deletions and those that found nothing are not audited.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(core::dumps(rows[1]), R"({"actor":")" + A + R"(","kind":"resource","id":"r","derived_deleted":3})");
}

TEST_P(ResourcesTest, OtherTenantsAndTamperedRowsReachNothing) {
  // Tenant "u" gets the same flags as "t", so an empty answer below comes from tenant separation
  // and not from a disabled feature.
  core::Json flags = durable::testing::all_flags();
  flags.as_object().set("memory_enabled", Json(true));
  tenant("u", flags);
  put(A, "r", "t's text");
  plane().remember("t", A, Json("m"), Json("t's memory"));
  // The same actor under another tenant finds none of it.
  EXPECT_DENIED(plane().retrieve("u", A, Json("r"), Json(1)), "record_not_found", 404);
  EXPECT_TRUE(plane().forget("u", A, Json("resource"), Json("r")).identical(Json::object({{"deleted", false}})));
  EXPECT_EQ(plane().search("u", A, Json("memory")).size(), 0u);
  EXPECT_EQ(plane().export_bundle("u", A).at("records"), Json::array({}));
  EXPECT_EQ(plane().resource("u", A, Json("r"), Json("u's")).at("revision"), Json(1));
  // The bytes are "t's": writing the same key under "u" began at revision 1 there and left this
  // text alone.
  EXPECT_EQ(window(A, "r", 1, 0, 3).at("data_base64"), Json("dCdz"));
  // Texts, statements and their keys' contents are sealed: nothing of them
  // stands in the database file or its log.
  const std::string marker = "marker-7f3a9c-text";
  put(A, "sealed", marker);
  plane().remember("t", A, Json("sealed"), Json(marker));
  for (const sql::Row& row : rows("SELECT ciphertext FROM pelmora_records")) {
    EXPECT_EQ(row.at(0).as_bytes().find(marker), std::string::npos);
  }
  for (const sql::Row& row : rows("SELECT details FROM audit")) {
    EXPECT_EQ(row.at(0).as_text().find(marker), std::string::npos);
  }
  if (!sqlite_path().empty()) {
    // SQLite in write-ahead mode can hold recent commits in the "-wal" file until a checkpoint, so
    // both files are searched. Backends without a database file skip this.
    for (const std::string suffix : {"", "-wal"}) {
      std::ifstream file(sqlite_path() + suffix, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      EXPECT_EQ(bytes.find(marker), std::string::npos) << suffix;
    }
  }
  // A row whose revision was changed in place no longer opens.
  exec("UPDATE pelmora_records SET revision = 2 WHERE tenant = 't' AND id = 'r'");
  // The request matches the altered revision, so the revision check cannot be what refuses it;
  // opening the sealed content fails. The write below is refused likewise instead of replacing the
  // row.
  EXPECT_DENIED(window(A, "r", 2, 0, 3), "stored_content_unavailable", 503);
  EXPECT_DENIED(put(A, "r", "again", 2), "stored_content_unavailable", 503);
}

// Runs each test above once for every backend variant.
INSTANTIATE_TEST_SUITE_P(Backends, ResourcesTest, ::testing::ValuesIn(durable::testing::all_variants()),
                         durable::testing::variant_name);

}  // namespace
}  // namespace brindlecoast::service::control
