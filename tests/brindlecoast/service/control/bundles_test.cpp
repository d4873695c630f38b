// Export bundles and their import, on every backend.
#include <gtest/gtest.h>

#include <cmath>

#include "brindlecoast/service/control.hpp"
#include "brindlecoast/service/control/records_testing.hpp"
#include "brindlecoast/service/durable/internal.hpp"
#include "brindlecoast/service/storage/denied.hpp"

namespace brindlecoast::service::control {
namespace {

using core::Json;
using durable::testing::kNow;
using namespace control::testing;

// Builds bundles by hand and runs them through the control plane as actor A of tenant "t". The
// builders give entries that pass the import checks as they stand, so a test can spoil one member
// and know which rule refused it. `dry` and `apply` import the same bundle, first without writing
// and then for real.
class BundlesTest : public ControlTest {
 protected:
  // A bundle of A's holding `records`.
  static Json bundle(const Json& records, const std::string& actor = A) {
    // The actor has to be the one who imports. `dry` and `apply` import as A, so a bundle made
    // with B here is refused for its scope whatever its records are.
    return Json::object({{"schema", "pelmora.export.v1"},
                         {"tenant", "t"},
                         {"actor", actor},
                         {"records", records},
                         {"created", kNow}});
  }
  // The default expiry is counted from `kNow`, not from the test clock. Once a test moves the
  // clock past `kNow` + 600 it must pass an expiry of its own, or the entry is refused for that
  // alone.
  static Json entry(const std::string& kind, const std::string& id, const Json& value, const Json& expires = kNow + 600) {
    return Json::object({{"kind", kind}, {"id", id}, {"revision", 1}, {"expires", expires}, {"value", value}});
  }
  // The digest is taken from `text`, so the two agree until a test changes one of them. `project`
  // is stored in whatever form it is given, null by default.
  static Json resource_value(const std::string& text, const Json& project = Json()) {
    return Json::object({{"owner", A}, {"project", project}, {"text", text}, {"sha256", durable::digest(text)}});
  }
  // Live rows of tenant "t" up to 9,998 records in all, written directly.
  void fill_quota() {
    // Only live rows are subtracted: with one live record in the table, 9,997 rows are added. Call
    // this after the last clock change, since the new rows live just 1,000 seconds from the
    // current time.
    const std::int64_t n = 9998 - count("pelmora_records", "expires > :now", {{"now", clock_.wall()}});
    admin().tx([&](sql::Connection& c) {
      std::vector<sql::Value> values;
      // One flat list holds the rows, seven values each, in the order of the column list given to
      // `insert_rows`. A column added to one must be added to the other at the same place.
      for (std::int64_t i = 0; i < n; ++i) {
        values.insert(values.end(), {sql::Value("t"), sql::Value("route"), sql::Value("fill" + std::to_string(i)),
                                     sql::Value(1), sql::Value(sql::Bytes{"x"}), sql::Value(1),
                                     sql::Value(clock_.wall() + 1000)});
      }
      durable::detail::insert_rows(c, RECORDS, {"tenant", "kind", "id", "revision", "ciphertext", "size", "expires"},
                                   std::move(values));
    });
  }
  Json dry(const Json& b) { return plane().import_bundle("t", A, b); }
  // An import that writes needs the checksum from a dry run of the same bundle, so this makes both
  // calls. A refusal seen through `apply` may therefore come from either of them.
  Json apply(const Json& b) {
    return plane().import_bundle("t", A, b, Json(false), dry(b).at("bundle_sha256"));
  }
};

TEST_P(BundlesTest, ExportTakesWhatTheActorSeesAndImportGivesItBack) {
  EXPECT_EQ(plane().export_bundle("t", B).at("records"), Json::array({}));
  make_project("p", {{B, "editor"}});
  plane().resource("t", A, Json("r"), Json("text"), Json(0), Json("p"));
  plane().remember("t", A, Json("m"), Json("says"), Json(0), Json("p"), Json("r"));
  plane().resource("t", A, Json("mine"), Json("a's"));
  // The editor gets the project's records, not the project itself.
  const Json of_b = plane().export_bundle("t", B);
  // Being an editor of `p` gives B the records `r` and `m`. A's unscoped `mine` stays out.
  ASSERT_EQ(of_b.at("records").size(), 2u);
  EXPECT_EQ(of_b.at("records").at(0).at("kind"), Json("resource"));
  EXPECT_EQ(of_b.at("records").at(1).at("kind"), Json("memory"));

  const Json of_a = plane().export_bundle("t", A);
  EXPECT_EQ(of_a.at("records").size(), 4u);
  // A dry run already checks for records in the way, so the conflict shows before anything is
  // applied.
  EXPECT_DENIED(dry(of_a), "import_would_overwrite_record", 409);
  // Gone, the same bundle comes back whole, projects first.
  exec("DELETE FROM pelmora_records");
  const Json reviewed = dry(of_a);
  // The order is by kind, so that a project stands before the records scoped to it and a resource
  // before a memory that may cite it. Within a kind `mine` comes before `r`, although it was
  // written later.
  EXPECT_EQ(core::dumps(reviewed.at("records")),
            R"([{"kind":"project","id":"p"},{"kind":"resource","id":"mine"},{"kind":"resource","id":"r"},{"kind":"memory","id":"m"}])");
  EXPECT_EQ(count("pelmora_records"), 0);
  // The checksum covers the canonical form of the whole bundle, not only its records.
  EXPECT_EQ(reviewed.at("bundle_sha256"), Json(durable::digest(canonical(of_a))));
  EXPECT_DENIED(plane().import_bundle("t", A, of_a, Json(false)), "reviewed_import_checksum_required", 409);
  // The checksum is compared with its case: the same digits in capitals are refused just like a
  // missing checksum.
  std::string upper = reviewed.at("bundle_sha256").as_string();
  // `std::toupper` is undefined for negative values, hence the cast to unsigned char first.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_DENIED(plane().import_bundle("t", A, of_a, Json(false), Json(upper)), "reviewed_import_checksum_required", 409);
  const Json applied = plane().import_bundle("t", A, of_a, Json(false), reviewed.at("bundle_sha256"));
  EXPECT_EQ(applied.at("applied"), Json(true));
  EXPECT_EQ(count("pelmora_records"), 4);
  // One audit entry in all: the dry runs and the two refused applies before it left none.
  const std::vector<Json> audit = audits("content.imported");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(core::dumps(audit[0]), R"({"actor":")" + A + R"(","sha256":")" + reviewed.at("bundle_sha256").as_string() +
                                       R"(","records":4})");
  EXPECT_DENIED(dry(of_a), "import_would_overwrite_record", 409);
  // Once the records have expired, so has the bundle.
  clock_.set_wall(kNow + 2592000);
  // The records are still in the table's way or gone, but the answer is now about expiry: the
  // times in the bundle are judged by the clock at import, here 30 days on.
  EXPECT_DENIED(dry(of_a), "invalid_import_expiry", 400);
}

TEST_P(BundlesTest, EveryEntryIsHeldToItsKindsRules) {
  make_project("stored", {{B, "viewer"}});
  Json memory = Json::object({{"owner", A}, {"project", nullptr}, {"text", "x"}, {"confidence", 1},
                              {"conflict_key", nullptr}, {"source", nullptr}, {"source_sha256", nullptr}});
  // `value` is taken by value, so each case changes its own copy. The base values must stay valid
  // because later cases are built from them too.
  auto with = [](Json value, const std::string& name, const Json& member) {
    value.as_object().set(name, member);
    return value;
  };
  const Json tools = Json::array({Json::object({{"name", "get"}, {"inputSchema", Json::object({})}})});
  // The catalog digest covers the canonical `tools` list alone. Cases that change the tools also
  // recompute it, otherwise the digest would be refused and the tools rule would go untested.
  const Json catalog = Json::object({{"owner", A}, {"project", nullptr}, {"tools", tools},
                                     {"sha256", durable::digest(canonical(tools))}});
  const Json bad_tools = Json::array(
      {Json::object({{"name", "get"}, {"inputSchema", Json::object({{"$ref", "https://example.com/s.json"}})}})});
  struct Case {
    const char* what;
    Json records;
    const char* refusal;  // nullptr: accepted
  };
  // Each refused case breaks one rule, and the accepted ones mark the borders. An expiry must lie
  // after now and at most 31,536,000 seconds (365 days) ahead: exactly that passes, half a second
  // more does not. A project or source may stand later in the list than the record naming it, as
  // in "scope in bundle" and "source in bundle". A source must also match by digest: "x" passes,
  // "y" does not.
  const std::vector<Case> cases = {
      {"memory", Json::array({entry("memory", "m", memory)}), nullptr},
      {"catalog", Json::array({entry("catalog", "c", catalog)}), nullptr},
      {"memory text confidence", Json::array({entry("memory", "m", with(memory, "confidence", Json("high")))}),
       "unsupported_import_record"},
      {"memory blank", Json::array({entry("memory", "m", with(memory, "text", Json(" \n")))}),
       "unsupported_import_record"},
      {"catalog digest", Json::array({entry("catalog", "c", with(catalog, "sha256", Json(std::string(64, '0'))))}),
       "unsupported_import_record"},
      {"catalog twin tools",
       Json::array({entry("catalog", "c", with(with(catalog, "tools", Json::array({tools.at(0), tools.at(0)})), "sha256",
                                               Json(durable::digest(canonical(Json::array({tools.at(0), tools.at(0)}))))))}),
       "unsupported_import_record"},
      {"catalog schema",
       Json::array({entry("catalog", "c", with(with(catalog, "tools", bad_tools), "sha256",
                                               Json(durable::digest(canonical(bad_tools)))))}),
       "unsupported_import_record"},
      {"policy", Json::array({entry("policy", "q", Json::object({{"owner", A}}))}), "unsupported_import_record"},
      {"other owner", Json::array({entry("resource", "r", with(resource_value("x"), "owner", Json(B)))}),
       "unsupported_import_record"},
      {"twice", Json::array({entry("resource", "r", resource_value("x")), entry("resource", "r", resource_value("x"))}),
       "unsupported_import_record"},
      {"not an object", Json::array({Json(1)}), "unsupported_import_record"},
      {"numeric id", Json::array({core::loads(R"({"kind":"resource","id":5})")}), "unsupported_import_record"},
      {"list scope", Json::array({entry("resource", "r", resource_value("x", Json::array({1})))}),
       "unsupported_import_record"},
      {"bad id", Json::array({entry("resource", "a b", resource_value("x"))}), "invalid_identifier"},
      {"expiry now", Json::array({entry("resource", "r", resource_value("x"), kNow)}), "invalid_import_expiry"},
      {"expiry text", Json::array({entry("resource", "r", resource_value("x"), Json("soon"))}), "invalid_import_expiry"},
      {"expiry past a year", Json::array({entry("resource", "r", resource_value("x"), kNow + 31536000.5)}),
       "invalid_import_expiry"},
      {"expiry a year", Json::array({entry("resource", "r", resource_value("x"), kNow + 31536000)}), nullptr},
      {"upper-case digest",
       Json::array({entry("resource", "r", with(resource_value("x"), "sha256", Json("2D711642B726B04401627CA9FBAC32F5C8530FB1903CC4DB02258717921A4881")))}),
       "import_resource_checksum"},
      {"editor project", Json::array({entry("project", "n", Json::object({{"owner", A}, {"members", Json::object({{A, "editor"}})}}))}),
       "invalid_import_project"},
      {"admin role",
       Json::array({entry("project", "n", Json::object({{"owner", A}, {"members", Json::object({{A, "owner"}, {"x", "admin"}})}}))}),
       "invalid_import_project"},
      {"loose members",
       Json::array({entry("project", "n", Json::object({{"owner", A}, {"members", Json::object({{A, "owner"}, {"x", "viewer"}})}}))}),
       nullptr},
      {"scope in bundle",
       Json::array({entry("resource", "r", resource_value("x", Json("n"))),
                    entry("project", "n", Json::object({{"owner", A}, {"members", Json::object({{A, "owner"}})}}))}),
       nullptr},
      {"scope missing", Json::array({entry("resource", "r", resource_value("x", Json("nowhere")))}), "record_not_found"},
      {"source in bundle",
       Json::array({entry("memory", "m", with(with(memory, "source", Json("r")), "source_sha256", Json(durable::digest("x")))),
                    entry("resource", "r", resource_value("x"))}),
       nullptr},
      {"source changed",
       Json::array({entry("memory", "m", with(with(memory, "source", Json("r")), "source_sha256", Json(durable::digest("y")))),
                    entry("resource", "r", resource_value("x"))}),
       "import_memory_source_mismatch"},
      {"source absent", Json::array({entry("memory", "m", with(with(memory, "source", Json("r")), "source_sha256", Json("s")))}),
       "record_not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.refusal == nullptr) {
      EXPECT_EQ(dry(bundle(c.records)).at("records").size(), c.records.size());
    } else {
      // `ADD_FAILURE` does not stop the test, so the remaining cases still run. Only the refusal
      // code is compared here, not the status. An exception of another type would leave the loop.
      try {
        dry(bundle(c.records));
        ADD_FAILURE() << "accepted";
      } catch (const storage::Denied& denied) {
        EXPECT_EQ(denied.code(), c.refusal);
      }
    }
  }
  EXPECT_DENIED(dry(bundle(Json::array({}), B)), "invalid_import_scope", 400);
  // The number 0 is not accepted in place of false for the flag that turns the dry run off.
  EXPECT_DENIED(plane().import_bundle("t", A, bundle(Json::array({})), Json(0)), "invalid_import_scope", 400);
  // Each of these 1,001 entries would be refused as an unsupported record. The scope code shows
  // that the size of the list is checked first.
  Json many = Json::array({});
  for (int i = 0; i < 1001; ++i) many.as_array().push_back(Json(1));
  EXPECT_DENIED(dry(bundle(many)), "invalid_import_scope", 400);
  // JSON text has no number for NaN, so the value is built in memory. It must end in an ordinary
  // refusal rather than some other error.
  EXPECT_DENIED(dry(bundle(Json::array({entry("resource", "r", with(resource_value("x"), "n", Json(std::nan(""))))}))),
                "unsupported_import_record", 400);
}

TEST_P(BundlesTest, AnApplyWritesAllOrNothing) {
  // A project id whose project expired, still naming another's record.
  make_project("p", {{B, "owner"}});
  // The long lifetime matters: `rb` has to outlive the project, or nothing would hold the id `p`
  // when A asks for it.
  plane().resource("t", B, Json("rb"), Json("b's"), Json(0), Json("p"), Json(), Json(kMaxRecordTtl));
  clock_.set_wall(kNow + 2592000);
  // The expiry is counted from the moved clock, since the default of `entry` is long past by now.
  // Accepting this project would put B's `rb` into a project owned by A.
  const Json retake = bundle(Json::array({entry("project", "p", Json::object({{"owner", A}, {"members", Json::object({{A, "owner"}})}}), clock_.wall() + 600)}));
  EXPECT_DENIED(dry(retake), "project_in_use", 409);

  // The record quota met at the last entry leaves none of the bundle.
  fill_quota();
  Json records = Json::array({});
  // Three entries on top of 9,998 live records make 10,001. The fraction in 600.7 is there for the
  // check on whole seconds at the end.
  for (int i = 0; i < 3; ++i) records.as_array().push_back(entry("resource", "n" + std::to_string(i), resource_value("x"), clock_.wall() + 600.7));
  // This counts expired rows as well, so it would also notice an old row removed by the failed
  // import.
  const std::int64_t before = count("pelmora_records");
  EXPECT_DENIED(apply(bundle(records)), "tenant_record_quota", 429);
  EXPECT_EQ(count("pelmora_records"), before);
  EXPECT_EQ(audits("content.imported").size(), 0u);
  // With the room freed the same records go in, which shows that the count was what refused them
  // and not the bundle.
  exec("DELETE FROM pelmora_records WHERE id LIKE 'fill%' AND id <> 'fill0'");
  apply(bundle(records));
  // The lifetime left, cut to whole seconds.
  EXPECT_EQ(rows("SELECT expires FROM pelmora_records WHERE id = 'n0'").at(0).at(0).as_double(), clock_.wall() + 600);
}

TEST_P(BundlesTest, EveryUnscopedFormTheWritersTakeComesBackFromItsExport) {
  // The writers store the project as given; each of these leaves the record
  // its owner's alone.
  const std::vector<Json> unscoped = {Json(),   Json(false),      Json(0),          core::loads("0.0"),
                                      Json(""), Json::array({}), Json::object({})};
  for (const Json& project : unscoped) {
    SCOPED_TRACE(core::dumps(project));
    // Each form reuses the ids `r`, `m` and `n`, so the table has to be empty before the next one.
    exec("DELETE FROM pelmora_records");
    plane().resource("t", A, Json("r"), Json("text"), Json(0), project);
    // `m` cites `r`, so its import also has to find the source in the bundle and match its digest;
    // `n` has no source.
    plane().remember("t", A, Json("m"), Json("derived"), Json(0), project, Json("r"));
    plane().remember("t", A, Json("n"), Json("free"), Json(0), project);
    const Json taken = plane().export_bundle("t", A);
    ASSERT_EQ(taken.at("records").size(), 3u);
    EXPECT_DENIED(dry(taken), "import_would_overwrite_record", 409);

    exec("DELETE FROM pelmora_records");
    // Declared outside the macro because `ASSERT_NO_THROW` puts its statement in a block of its
    // own, and the result is needed after it.
    Json applied;
    ASSERT_NO_THROW(applied = apply(taken));
    EXPECT_EQ(applied.at("records").size(), 3u);
    const Json again = plane().export_bundle("t", A);
    ASSERT_EQ(again.at("records").size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(again.at("records").at(i).at("value"), taken.at("records").at(i).at("value"));
      // The project must come back in the form it was given, for example "" as "" and not as null.
      // Turning the empty forms into one would change the exported value.
      EXPECT_EQ(again.at("records").at(i).at("value").at("project"), project);
    }
  }
  // A list or an object that is not empty names no project.
  for (const Json& project : {Json::array({Json("p")}), Json::object({{"id", "p"}})}) {
    SCOPED_TRACE(core::dumps(project));
    // The writer and the importer both refuse these, each with its own code. Nothing is stored, so
    // the id `x` can serve both passes.
    EXPECT_DENIED(plane().resource("t", A, Json("x"), Json("text"), Json(0), project), "invalid_identifier", 400);
    EXPECT_DENIED(dry(bundle(Json::array({entry("resource", "x", resource_value("text", project))}))),
                  "unsupported_import_record", 400);
  }
}

// Runs every `TEST_P` above once for each storage variant. Without it the tests would compile but
// run on no backend.
INSTANTIATE_TEST_SUITE_P(Backends, BundlesTest, ::testing::ValuesIn(durable::testing::all_variants()),
                         durable::testing::variant_name);

}  // namespace
}  // namespace brindlecoast::service::control
