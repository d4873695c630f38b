/*
 * Checks how sign-up codes are accepted, picked from cookies, stored once per tenant and summed
 * into a report. The first three tests call plain functions. The others share a fixture with an
 * in-memory database, where codes go in through `record` and come back through `of` or `by_ref`.
 * The report also reads the billing outbox, so the fixture creates a small table of that name
 * before any test body runs.
 */
#include "pelmora_shell/signup_refs.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "brindlecoast/service/sql/engine.hpp"
#include "brindlecoast/service/sql/errors.hpp"
#include "brindlecoast/service/storage/kernel.hpp"

namespace {

namespace core = brindlecoast::core;
namespace sql = brindlecoast::service::sql;
namespace refs = pelmora_shell::signup_refs;

TEST(SignupRefs, ValidTakesWholeCodesOnly) {
  // 64 characters is the longest code accepted; the case with one more character must be refused.
  const std::string longest(64, 'a');
  struct Case {
    std::optional<std::string> value;
    bool ok;
  };
  // The refused values include a space, a non-ASCII letter, a trailing newline and an embedded
  // null. The last is built with an explicit length of 3, since a plain literal would stop at "a"
  // and pass as a valid code.
  const Case cases[] = {{std::nullopt, false},   {"", false},           {longest, true},
                        {longest + "a", false},  {"r-x 1", false},      {"r-\xc3\xa9", false},
                        {"r-x-1\n", false},      {"-", true},           {"r-Claude_Code-ab12", true},
                        {std::string("a\0b", 3), false}};
  for (const auto& c : cases) {
    const auto got = refs::valid(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt);
    EXPECT_EQ(got.has_value(), c.ok) << (c.value ? *c.value : "<none>");
    if (c.ok) EXPECT_EQ(*got, *c.value);
  }
}

TEST(SignupRefs, FromCookiesPrefersTheFirstValidCookie) {
  using Jar = std::map<std::string, std::string>;
  EXPECT_EQ(refs::from_cookies(nullptr), std::nullopt);
  const Jar empty;
  EXPECT_EQ(refs::from_cookies(&empty), std::nullopt);
  const Jar other{{"pelmora_session", "x"}};
  EXPECT_EQ(refs::from_cookies(&other), std::nullopt);
  const Jar both{{"pelmora_ref", "r-x-2"}, {"pelmora_ref_signin", "r-y-1"}};
  EXPECT_EQ(refs::from_cookies(&both), "r-x-2");
  // The space makes the first cookie malformed, so the search goes on to the second instead of
  // giving up.
  const Jar first_bad{{"pelmora_ref", "r x"}, {"pelmora_ref_signin", "r-y-1"}};
  EXPECT_EQ(refs::from_cookies(&first_bad), "r-y-1");
}

TEST(SignupRefs, SourceIsEverythingBeforeTheLastDash) {
  const std::pair<const char*, const char*> cases[] = {
      {"r-ClaudeCode-ab12", "r-ClaudeCode"}, {"plain", "plain"}, {"r-x-", "r-x"}, {"-a", ""}, {"a--b", "a-"}};
  // In "a--b" the last dash is at index 2, which leaves "a-". Without a dash the whole code is its
  // own source.
  for (const auto& [ref, source] : cases) EXPECT_EQ(refs::source_of(ref), source) << ref;
}

class SignupRefTable : public ::testing::Test {
 protected:
  void SetUp() override {
    refs::ensure_table(kernel);
    refs::ensure_table(kernel);  // an existing table is left alone
    conn->execute_script("CREATE TABLE pelmora_billing_outbox (id INTEGER PRIMARY KEY, tenant TEXT, state TEXT)");
  }
  // Assigning an empty checkout lets go of the connection while the kernel it came from is still
  // alive.
  void TearDown() override { conn = sql::Checkout(); }

  // Must stay above `conn`, whose initializer uses it. Each test gets a new fixture object and so
  // starts with an empty database.
  brindlecoast::service::storage::kernel::Kernel kernel{"sqlite:///:memory:"};
  sql::Checkout conn = kernel.engine().connect();
};

TEST_F(SignupRefTable, RecordKeepsTheFirstCodeExactlyAndIgnoresMalformedOnes) {
  // Refused codes must leave no row behind, or the valid code recorded below would no longer be
  // the first.
  EXPECT_FALSE(refs::record(*conn, "g-1", std::nullopt, 1.0));
  EXPECT_FALSE(refs::record(*conn, "g-1", "bad code", 1.0));
  EXPECT_EQ(refs::of(*conn, "g-1"), std::nullopt);
  EXPECT_TRUE(refs::record(*conn, "g-1", "R-Mixed-Case", 1234.25));
  EXPECT_FALSE(refs::record(*conn, "g-1", "r-other-1", 9999.0));
  const auto row = refs::of(*conn, "g-1");
  ASSERT_TRUE(row);
  EXPECT_EQ(core::dumps(core::Json(*row)), R"({"tenant":"g-1","ref":"R-Mixed-Case","created":1234.25})");
  // A racing insert past the check still meets the primary key.
  EXPECT_THROW(conn->execute("INSERT INTO pelmora_signup_refs (tenant, ref, created) VALUES ('g-1', 'x', 1)"),
               sql::IntegrityError);
}

TEST_F(SignupRefTable, ReportGroupsBySourceAndCodeInOrder) {
  EXPECT_EQ(core::dumps(core::Json(refs::by_ref(*conn, 100))), R"({"since":100.0,"sources":[],"refs":[]})");
  refs::record(*conn, "t1", "r-x-1", 100);  // created equal to since counts
  refs::record(*conn, "t2", "r-x-2", 200);
  refs::record(*conn, "t3", "r-y-1", 300);
  refs::record(*conn, "t4", "r-old-1", 99);
  // t2 has two outbox rows but counts as one activated account. t4 has a row too, yet stays out of
  // the report because it signed up at 99, before the limit of 100.
  conn->execute("INSERT INTO pelmora_billing_outbox (tenant, state) VALUES ('t2', 'sent'), ('t2', 'pending'), "
                "('t4', 'sent')");
  EXPECT_EQ(core::dumps(core::Json(refs::by_ref(*conn, 100))),
            R"({"since":100.0,"sources":[{"source":"r-x","signups":2,"activated":1},)"
            R"({"source":"r-y","signups":1,"activated":0}],)"
            R"("refs":[{"ref":"r-x-1","source":"r-x","signups":1,"activated":0},)"
            R"({"ref":"r-x-2","source":"r-x","signups":1,"activated":1},)"
            R"({"ref":"r-y-1","source":"r-y","signups":1,"activated":0}]})");

  // Ties break by code point: an upper-case B before a lower-case a.
  refs::record(*conn, "t5", "a-1", 400);
  refs::record(*conn, "t6", "B-1", 400);
  // Starting at 350 leaves just t5 and t6, one sign-up each, so the order rests on the names
  // alone.
  const auto report = refs::by_ref(*conn, 350);
  EXPECT_EQ(report.at("refs").as_array()[0].as_object().at("ref").as_string(), "B-1");
  EXPECT_EQ(report.at("sources").as_array()[1].as_object().at("source").as_string(), "a");
}

TEST_F(SignupRefTable, ActivationIsFoundAcrossChunkBoundaries) {
  // 1,001 signups take three outbox queries; the accounts at the edges of
  // each chunk must all be seen.
  for (int i = 0; i < 1001; ++i) refs::record(*conn, "t" + std::to_string(i), "r-big-" + std::to_string(i % 2), 1);
  // Taken 500 at a time in order, the chunks would be 0 to 499, 500 to 999 and 1000 alone. The
  // rows carry no state and still count as activation.
  for (int i : {0, 499, 500, 999, 1000})
    conn->execute("INSERT INTO pelmora_billing_outbox (tenant) VALUES (:t)", {{"t", "t" + std::to_string(i)}});
  const auto report = refs::by_ref(*conn, 0);
  // The codes r-big-0 (501 sign-ups) and r-big-1 (500) share the source r-big, so one entry holds
  // all 1001.
  const auto& source = report.at("sources").as_array()[0].as_object();
  EXPECT_EQ(source.at("signups").as_int(), 1001);
  EXPECT_EQ(source.at("activated").as_int(), 5);
}

}  // namespace
