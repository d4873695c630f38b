// The component actions that reach other parts of the service, driven over
// HTTP on both databases: the evidence views that keep their source as a
// stored original, document ingestion and the table query over an original,
// the optimizer's dry run, and managed OAuth enrolment into the vault.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/mcp_gateway_oauth.hpp"
#include "brindlecoast/service/oauth_vault.hpp"
#include "brindlecoast/service/optimizer/learned_ranker/bundle_support.hpp"
#include "components_support.hpp"
#include "support/database/test_database.hpp"

namespace {

using namespace components_test;
using brindlecoast::core::base64_encode;
using brindlecoast::core::dumps;
using brindlecoast::core::JsonObject;
using brindlecoast::core::loads;
using brindlecoast::core::sha256_hex;
using test_support::Backend;
namespace durable = brindlecoast::service::durable;
namespace oauth_vault = brindlecoast::service::oauth_vault;

// Upstream MCP servers: one with managed OAuth open to the local tenant, one
// kept for another tenant, one without managed OAuth.
const char* const kUpstreams = R"([
  {"name":"docs","url":"https://mcp.example/mcp","tenants":["local"],"tools":["search"],
   "oauth":{"token_url":"https://auth.example/token"}},
  {"name":"elsewhere","url":"https://mcp.example/other","tenants":["t2"],"tools":["search"],
   "oauth":{"token_url":"https://auth.example/token"}},
  {"name":"plain","url":"https://mcp.example/plain","tenants":["local"],"tools":["search"]}])";

// Each test runs against one backend, with the service under test opened on the database that the
// fixture made. Tests send requests through `ok` and `refused`, and go around HTTP with `keep`,
// `stored` and `originals` to prepare or inspect what is kept. The exact counts they expect rely
// on no original being there when a test starts.
class ComponentActions : public ::testing::TestWithParam<Backend> {
 protected:
  // The order matters: the database must be open before its URL can be read, the service is
  // configured with that URL, and the policy is written last because it goes through the running
  // service's own store.
  void SetUp() override {
    PELMORA_OPEN_TEST_DATABASE(database_, GetParam());
    const std::string url = database_->url();
    // The URL is captured by value, so the configuring function does not depend on the local
    // variable.
    calls_.emplace([url](config::Config& c) {
      durable_on(c);
      c.database_url = url;
      c.mcp_upstreams = loads(kUpstreams);
    });
    // Recovery has to be on for the storing actions to succeed; without it they answer 403
    // `recovery_disabled`.
    set_policy({{"recovery_enabled", true}});
  }

  // Name every setting a test needs on each call, because settings from an earlier call are not
  // merged in here. `set_policy({})` therefore leaves recovery off, and the learned ranking test
  // repeats `recovery_enabled` beside its own switch.
  void set_policy(JsonObject settings) {
    calls_->proxy.app->context().store().update_policy("local", policy(std::move(settings)));
  }
  Json ok(const std::string& action, const std::string& body) { return calls_->ok(action, body); }
  std::string refused(const std::string& action, const std::string& body, int status) {
    return calls_->refused(action, body, status);
  }
  // Resolving the actor is itself a request: each call leaves a `component:identity|200` record,
  // which matters to tests that look at the records.
  std::string actor() { return calls_->actor("a"); }
  durable::DurableState& durable_state() { return durable::of(calls_->proxy.app->context().store()); }
  // A direct read of an original of the caller's: its whole bytes (of at
  // most one window) and the reads it has left.
  std::pair<std::string, std::int64_t> stored(const Json& handle) {
    // This read counts against the original's budget like one made by a table query, so
    // `remaining_calls` already includes it. Checking the bytes of an original twice costs two
    // reads.
    const JsonObject read = durable_state().read_original("local", actor(), handle);
    return {*brindlecoast::core::base64_decode(read.at("data_base64").as_string()), read.at("remaining_calls").as_int()};
  }
  // Saves for the same tenant and caller that `ok` and `refused` use. An original belongs to its
  // caller, so one saved under another actor would answer 404 to the table queries below.
  std::string keep(const std::string& bytes) {
    return durable_state().save_original("local", actor(), bytes).at("handle").as_string();
  }
  // Counts the rows of the whole table, whichever tenant or caller they belong to, so an original
  // stored by mistake under another owner would show too.
  std::int64_t originals() { return count(calls_->proxy, "SELECT COUNT(*) AS n FROM pelmora_originals"); }

  // Members are destroyed in reverse order, so the service, declared second, goes away before the
  // database it is using. Keep this order.
  std::optional<test_support::TestDatabase> database_;
  std::optional<Components> calls_;
};

// The patch holds real newlines, so the tests pass it through `dumps` to escape it before placing
// it in a request body.
const std::string kPatch = "diff --git a/x.py b/x.py\n--- a/x.py\n+++ b/x.py\n@@ -1,2 +1,2 @@ def f():\n-a\n+b\n";

TEST_P(ComponentActions, ViewsAnswerTheirViewAndKeepTheirSourceByteForByte) {
  // `value` is compared with the dumped member, so expected strings carry their JSON quotes while
  // `false` stands bare. `source` is the exact byte sequence whose hash, length and stored copy
  // are checked.
  struct Case {
    std::string action;
    std::string body;
    std::string member, value;  // a member of the view that says which view it is
    std::string source;         // the bytes kept
  };
  // Members sent with spaces: what is kept of a JSON member is its wire form.
  const std::vector<Case> cases = {
      {"instruction-pack", R"({"messages": [ {"role": "system", "content": "Always answer briefly."} ]})", "transformed",
       "false", R"([{"role":"system","content":"Always answer briefly."}])"},
      {"history-view", R"({"messages": [{"role": "user", "content": "hi"}], "query": "hi"})", "schema",
       R"("pelmora.history-view.v1")", R"([{"role":"user","content":"hi"}])"},
      {"search-view", R"({"items": [{"text": "apple pie"}, {"text": "banana"}], "query": "apple"})", "method",
       R"("bm25_with_supplied_dependency_distance")", R"([{"text":"apple pie"},{"text":"banana"}])"},
      {"search-view", R"({"items": [{"text": "apple"}], "query": "apple", "ranking": "bm25", "ttl": 86400})", "schema",
       R"("pelmora.evidence-view.v1")", R"([{"text":"apple"}])"},
      {"log-view", R"({"text":"start\nERROR: boom\nend\n","query":"boom"})", "source_text_sha256",
       "\"" + sha256_hex("start\nERROR: boom\nend\n") + "\"", "start\nERROR: boom\nend\n"},
      {"diff-view", R"({"text":)" + dumps(Json(kPatch)) + "}", "schema", R"("pelmora.diff-view.v1")", kPatch},
      {"table-view", R"({"data": [{"a": 1}, {"a": 2}], "columns": ["a"]})", "schema", R"("pelmora.table-view.v1")",
       R"([{"a":1},{"a":2}])"},
      {"prose", R"({"text":"Straße guide.\nRun the build.\n","query":"build"})", "source_sha256",
       "\"" + sha256_hex("Straße guide.\nRun the build.\n") + "\"", "Straße guide.\nRun the build.\n"},
      {"code", R"({"text":"def f():\n    return 1\n","language":"python"})", "schema", R"("pelmora.code.v1")",
       "def f():\n    return 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " " + c.body.substr(0, 60));
    const Json view = ok(c.action, c.body);
    ASSERT_TRUE(view.is_object());
    // The later `at` would need the member to exist, so a view without it ends the test here.
    ASSERT_NE(view.find(c.member), nullptr);
    EXPECT_EQ(dumps(view.at(c.member)), c.value);
    const Json& original = view.at("original");
    EXPECT_EQ(original.at("sha256"), Json(sha256_hex(c.source)));
    // The length is in bytes, not characters: the prose case has 29 characters, but its "ß" takes
    // two bytes in UTF-8, so 30 is expected.
    EXPECT_EQ(original.at("bytes"), Json(static_cast<std::int64_t>(c.source.size())));
    EXPECT_EQ(original.at("contract"), Json("byte_exact"));
    EXPECT_EQ(original.at("retrieval"), Json("/pelmora/originals/" + original.at("handle").as_string()));
    // The hash and length above are what the answer claims; reading the original back proves that
    // the stored bytes are really the same.
    EXPECT_EQ(stored(original.at("handle")).first, c.source);
  }
  // One original for each successful call, nine in all: the direct reads in the loop add none.
  EXPECT_EQ(originals(), static_cast<std::int64_t>(cases.size()));
  // Each call is its own settled record.
  const std::vector<std::string> settled = calls_->records();
  // The last record is not the code view. `stored` ran after it and asked for the actor, which
  // added an identity record, so the view's own record is second from the end.
  EXPECT_EQ(settled.back(), "component:identity|200");
  EXPECT_EQ(settled.at(settled.size() - 2), "component:code|200");
}

TEST_P(ComponentActions, BadInputIsRefusedAndNothingIsStored) {
  const std::string messages = R"("messages":[{"role":"user","content":"hi"}])";
  struct Case {
    std::string action, body;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      // The ranking is exactly one of two words, judged before the rest.
      {"search-view", R"({"items":[{"text":"a"}],"query":"a","ranking":null})", 400, "invalid_component_request"},
      {"search-view", R"({"items":[{"text":"a"}],"query":"a","ranking":"BM25"})", 400, "invalid_component_request"},
      {"search-view", R"({"ranking":"semantic"})", 400, "invalid_component_request"},
      {"search-view", R"({"ranking":"learned"})", 403, "learned_ranking_not_enabled"},
      // Missing members, wrong types, values the views refuse.
      {"search-view", R"({"query":"a"})", 400, "invalid_component_request"},
      {"history-view", "{" + messages + R"(,"query":"hi","max_tokens":null})", 400, "invalid_component_request"},
      {"history-view", "{" + messages + "}", 400, "invalid_component_request"},
      {"instruction-pack", "{" + messages + "}", 400, "invalid_component_request"},
      {"log-view", R"({"text":5,"query":"x"})", 400, "invalid_component_request"},
      {"log-view", R"({"text":"a\ud800","query":"x"})", 400, "invalid_component_request"},
      {"diff-view", R"({"text":"diff --git a/x b/x\n@@ nonsense @@\n"})", 400, "invalid_component_request"},
      {"table-view", R"({"columns":["a"]})", 400, "invalid_component_request"},
      {"table-view", R"({"data":[{"a":1}],"max_tokens":"many"})", 400, "invalid_component_request"},
      // Prose is size-checked first and refused as a text of its own.
      {"prose", R"({"text":5,"query":"x"})", 400, "invalid_text"},
      {"prose", R"({"query":"x"})", 400, "invalid_component_request"},
      {"prose", R"({"text":"a\ud800","query":"x"})", 400, "invalid_component_request"},
      {"prose", R"({"text":"some prose","query":""})", 400, "invalid_component_request"},
      {"prose", R"({"text":"some prose","query":"x","max_chars":true})", 400, "invalid_component_request"},
      {"code", R"({"text":5,"language":"python"})", 400, "invalid_component_request"},
      {"code", R"({"text":"x = 1\n","language":"cobol"})", 400, "invalid_component_request"},
      {"code", R"({"text":"def (:\n","language":"python"})", 400, "invalid_component_request"},
      {"code", R"({"text":"x = 1\n"})", 400, "invalid_component_request"},
      // The ttl is judged by the store, after the view.
      {"log-view", R"({"text":"a\n","query":"a","ttl":0})", 400, "invalid_ttl"},
      {"log-view", R"({"text":"a\n","query":"a","ttl":86401})", 400, "invalid_ttl"},
      {"code", R"({"text":"x = 1\n","language":"python","ttl":true})", 400, "invalid_ttl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " " + c.body);
    EXPECT_EQ(refused(c.action, c.body, c.status), c.code);
  }
  // The learned ranking needs the tenant's switch and a loaded model.
  set_policy({{"recovery_enabled", true}, {"learned_ranking_enabled", true}});
  // The tenant's switch is now on, but this fixture configures no passage model, so the second
  // condition still fails and the code is unchanged. `ComponentLearnedRanking` covers the case
  // where both hold.
  EXPECT_EQ(refused("search-view", R"({"items":[{"text":"a"}],"query":"a","ranking":"learned"})", 403),
            "learned_ranking_not_enabled");
  // This includes the `ttl` cases, whose views succeed before the store refuses them: a late
  // refusal must leave no row behind either.
  EXPECT_EQ(originals(), 0);
  // The caller saw 400 or 403, yet the record of a refused action ends in 500, so the two must not
  // be compared. Do not call `stored` or `keep` in this test, since their identity request would
  // add a record ending in 200.
  for (const std::string& record : calls_->records()) EXPECT_EQ(record.substr(record.size() - 4), "|500") << record;
}

TEST_P(ComponentActions, ProseIsBoundedBeforeTheSelection) {
  std::string text;
  while (text.size() < 262'144) text += "the build runs every test of the tree before it lands on main\n";
  // The loop overshoots because it adds whole lines of 62 bytes. Cutting to 262,143 and adding a
  // newline gives exactly 262,144 bytes with the last line still ended.
  text.resize(262'144 - 1);
  text += "\n";
  const Json view = ok("prose", R"({"query":"build","text":)" + dumps(Json(text)) + "}");
  EXPECT_EQ(view.at("original").at("bytes"), Json(262'144));
  // The selection may take at most 12,000 bytes of a 262,144-byte source, so an answer that
  // returned the whole text would fail.
  EXPECT_LE(view.at("selected_text").as_string().size(), 4000u * 3);
  // One byte over the bound is refused with the code used for a text of the wrong type, not with
  // the general `invalid_component_request`.
  EXPECT_EQ(refused("prose", R"({"query":"build","text":)" + dumps(Json(text + "x")) + "}", 400), "invalid_text");
}

TEST_P(ComponentActions, WithRecoveryOffEveryStoringActionFailsAfterItsViewAndSimulateRuns) {
  // Kept while recovery is still on, so the handle below is a real one and the table query can
  // fail only because of the policy, not with `original_not_found`.
  const std::string handle = keep("a,b\n");
  set_policy({});
  // Each body is valid in itself, so the policy is the one reason left for a refusal. The table
  // query stores nothing but is held to the same switch, because it reads an original.
  const std::vector<std::pair<std::string, std::string>> storing = {
      {"instruction-pack", R"({"messages":[{"role":"system","content":"Be brief."}]})"},
      {"history-view", R"({"messages":[{"role":"user","content":"hi"}],"query":"hi"})"},
      {"search-view", R"({"items":[{"text":"a"}],"query":"a"})"},
      {"log-view", R"({"text":"a\n","query":"a"})"},
      {"diff-view", R"({"text":)" + dumps(Json(kPatch)) + "}"},
      {"table-view", R"({"data":[{"a":1}]})"},
      {"prose", R"({"text":"Run the build.\n","query":"build"})"},
      {"code", R"({"text":"x = 1\n","language":"python"})"},
      {"ingest", R"({"data_base64":"YSxiCg==","media_type":"text/csv"})"},
      {"table-query", R"({"handle":")" + handle + R"("})"},
  };
  for (const auto& [action, body] : storing) {
    SCOPED_TRACE(action);
    EXPECT_EQ(refused(action, body, 403), "recovery_disabled");
  }
  // A view that fails is refused as such first.
  EXPECT_EQ(refused("log-view", R"({"text":5,"query":"a"})", 400), "invalid_component_request");
  // The dry run neither stores nor reads an original, so it does not depend on recovery.
  EXPECT_EQ(ok("simulate", R"({"text":"abc"})").at("simulation"), Json(true));
  // The one row is the original kept at the start; none of the refused actions added another.
  EXPECT_EQ(originals(), 1);
}

TEST_P(ComponentActions, IngestKeepsTheDecodedDocument) {
  const std::string csv = "name,qty\nbolt,4\n";
  // An unknown member and a null `source_url` are both tolerated, unlike a null `max_tokens` in
  // the history view.
  const Json record = ok("ingest", R"({"data_base64":")" + base64_encode(csv) +
                                       R"(","media_type":"text/csv","source_url":null,"extra":1})");
  EXPECT_EQ(record.at("schema"), Json("pelmora.ingestion.v1"));
  EXPECT_EQ(record.at("media_type"), Json("text/csv"));
  EXPECT_EQ(record.at("view").at("kind"), Json("table"));
  EXPECT_EQ(record.at("source_sha256"), Json(sha256_hex(csv)));
  // The record and its original describe the same decoded document, so their hashes and lengths
  // must agree; the length is not that of the base64 text.
  EXPECT_EQ(record.at("original").at("sha256"), record.at("source_sha256"));
  EXPECT_EQ(record.at("original").at("bytes"), record.at("source_bytes"));
  EXPECT_EQ(stored(record.at("original").at("handle")).first, csv);
  // Covers the optional members at accepted values: an https source and the longest allowed `ttl`,
  // 86400.
  EXPECT_EQ(ok("ingest", R"({"data_base64":"aGk=","media_type":"text/plain","source_url":"https://h.example/a",)"
                         R"("ttl":86400})")
                .at("original")
                .at("bytes"),
            Json(2));

  struct Case {
    std::string body;
    std::string code;
  };
  // Base64 is read strictly: a line break inside it or missing padding is refused. The media type
  // must match exactly, with no parameters and no capitals, and a source URL may use neither ftp
  // nor embedded credentials. Only the `ttl` cases have a code of their own.
  const std::vector<Case> cases = {
      {R"({"data_base64":"YSxi\nCg==","media_type":"text/csv"})", "invalid_component_request"},
      {R"({"data_base64":"YSxiCg","media_type":"text/csv"})", "invalid_component_request"},
      {R"({"data_base64":5,"media_type":"text/csv"})", "invalid_component_request"},
      {R"({"media_type":"text/csv"})", "invalid_component_request"},
      {R"({"data_base64":"YSxiCg=="})", "invalid_component_request"},
      {R"({"data_base64":"YSxiCg==","media_type":"text/csv; charset=utf-8"})", "invalid_component_request"},
      {R"({"data_base64":"YSxiCg==","media_type":"Text/CSV"})", "invalid_component_request"},
      {R"({"data_base64":"/w==","media_type":"text/plain"})", "invalid_component_request"},
      {R"({"data_base64":"YQ==","media_type":"text/plain","source_url":"ftp://h.example/a"})",
       "invalid_component_request"},
      {R"({"data_base64":"YQ==","media_type":"text/plain","source_url":"https://u:p@h.example/a"})",
       "invalid_component_request"},
      {R"({"data_base64":"YQ==","media_type":"text/plain","ttl":0})", "invalid_ttl"},
      {R"({"data_base64":"YQ==","media_type":"text/plain","ttl":86401})", "invalid_ttl"},
      {R"({"data_base64":"YQ==","media_type":"text/plain","ttl":true})", "invalid_ttl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(refused("ingest", c.body, 400), c.code);
  }
  // Just the two accepted documents above are stored, so none of the refused bodies left a row.
  EXPECT_EQ(originals(), 2);

  // 4,000,000 bytes are a document; one more is not.
  std::string large(4'000'000, 'a');
  EXPECT_EQ(ok("ingest", R"({"media_type":"text/plain","data_base64":")" + base64_encode(large) + "\"}")
                .at("original")
                .at("bytes"),
            Json(4'000'000));
  // Both sizes encode to 5,333,336 base64 characters, since 4,000,000 and 4,000,001 each need
  // 1,333,334 groups of four. A limit on the encoded length could not tell them apart; it has to
  // count the decoded bytes.
  large += "a";
  EXPECT_EQ(refused("ingest", R"({"media_type":"text/plain","data_base64":")" + base64_encode(large) + "\"}", 400),
            "invalid_component_request");
  EXPECT_EQ(originals(), 3);
}

TEST_P(ComponentActions, TableQueriesReadTheirOriginalOnceAndPageItsRows) {
  const std::string handle = keep("a,b\n1,2\n3,\"x,y\"\n");
  // No line is taken as a header: "a,b" is row 0 and counts in the total. Cells are keyed by
  // column index, and the quoted comma stays inside its cell.
  EXPECT_EQ(dumps(ok("table-query", R"({"handle":")" + handle + R"("})")),
            R"({"total_matching":3,"rows":[{"row":0,"cells":{"0":"a","1":"b"}},{"row":1,"cells":{"0":"1","1":"2"}},)"
            R"({"row":2,"cells":{"0":"3","1":"x,y"}}]})");
  // The filter reads column 0 although only column 1 is returned, so filtering must come before
  // the columns are cut down. The row keeps its number in the source, 2, rather than being
  // renumbered.
  EXPECT_EQ(dumps(ok("table-query", R"({"handle":")" + handle +
                                        R"(","columns":[1],"where":{"column":0,"equals":"3"}})")),
            R"({"total_matching":1,"rows":[{"row":2,"cells":{"1":"x,y"}}]})");
  for (const std::string delimiter : {"\\t", ";", "|"}) {
    SCOPED_TRACE(delimiter);
    // The tab delimiter is held as a backslash and a "t", which is the escape the JSON body needs,
    // so the table itself has to be built with a real tab.
    const std::string raw = delimiter == "\\t" ? "p\tq\n" : "p" + delimiter + "q\n";
    const Json rows = ok("table-query", R"({"handle":")" + keep(raw) + R"(","delimiter":")" + delimiter + "\"}");
    EXPECT_EQ(dumps(rows.at("rows")), R"([{"row":0,"cells":{"0":"p","1":"q"}}])");
  }
  // A hundred rows unless asked otherwise.
  std::string many;
  for (int i = 0; i < 150; ++i) many += std::to_string(i) + "\n";
  const std::string rows_handle = keep(many);
  const Json page = ok("table-query", R"({"handle":")" + rows_handle + R"("})");
  EXPECT_EQ(page.at("total_matching"), Json(150));
  // The page is cut to 100 rows while `total_matching` still reports all 150, which tells a caller
  // that there is more to ask for.
  EXPECT_EQ(page.at("rows").as_array().size(), 100u);
  // An end past the last row is clipped, not refused: rows 140 to 149 give ten.
  EXPECT_EQ(ok("table-query", R"({"handle":")" + rows_handle + R"(","start":140,"end":1000})").at("rows").size(), 10u);

  // 65,536 bytes are queried; one byte more is refused, with its read spent.
  std::string edge(65'535, 'z');
  edge += "\n";
  EXPECT_EQ(ok("table-query", R"({"handle":")" + keep(edge) + R"("})").at("total_matching"), Json(1));
  // The extra byte follows the newline, making 65,537 bytes. A handle of its own keeps the read
  // count below exact.
  const std::string over = keep(edge + "z");
  EXPECT_EQ(refused("table-query", R"({"handle":")" + over + R"("})", 413), "table_query_source_limit");
  // Of 64 reads, the refused query spent one and this direct read another, which leaves 62.
  EXPECT_EQ(stored(Json(over)).second, 62);

  // Bad tables and bad options are bad input, and the read still counts.
  struct Case {
    std::string raw, options;
  };
  // `options` is spliced in right after the handle's closing quote, so each entry that is not
  // empty begins with a comma.
  const std::vector<Case> cases = {
      {"a,\"b\"c\n", ""},                 // text after a closing quote
      {"a,\"b\n", ""},                    // the end inside a quoted field
      {"a,\xff\n", ""},                   // not UTF-8
      {"a,b\n", R"(,"delimiter":null)"},  // no delimiter
      {"a,b\n", R"(,"delimiter":"x")"},   // an unsupported one
      {"a,b\n", R"(,"start":5,"end":1)"},
      {"a,b\n", R"(,"columns":"0")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw + c.options);
    // Every case gets a fresh original; sharing one would lower the count with each case, and 62
    // would hold for the first alone.
    const std::string bad = keep(c.raw);
    EXPECT_EQ(refused("table-query", R"({"handle":")" + bad + "\"" + c.options + "}", 400), "invalid_component_request");
    EXPECT_EQ(stored(Json(bad)).second, 62);
  }
  EXPECT_EQ(refused("table-query", "{}", 400), "invalid_component_request");
  // A missing handle is bad input, but a well-typed one that names nothing is a 404.
  EXPECT_EQ(refused("table-query", R"({"handle":"pmo_nothing"})", 404), "original_not_found");
  // Another caller of the tenant does not see it.
  EXPECT_EQ(calls_->refused("table-query", R"({"handle":")" + handle + R"("})", 404, "b"), "original_not_found");
}

TEST_P(ComponentActions, AnOriginalAnswersSixtyFourReadsInAll) {
  const std::string body = R"({"handle":")" + keep("a\n") + R"("})";
  // No direct read may be mixed in here, as it would use up one of the 64. Stopping at the first
  // failure keeps one early refusal from being reported for every later round.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(calls_->call("table-query", body).status, 200) << i;
  EXPECT_EQ(refused("table-query", body, 429), "retrieval_budget_exceeded");
}

TEST_P(ComponentActions, SimulateReportsTheOptimizersDecisionAndChangesNothing) {
  // Folds an answer into one string: its member names in order, then the values that matter. A
  // member added, dropped or moved therefore fails the comparison as well as a changed value.
  auto summary = [](const Json& result) {
    Json keys = Json::array();
    for (const auto& [key, value] : result.as_object()) keys.as_array().push_back(Json(key));
    return dumps(Json::array({keys, result.at("text"), result.at("encoding"), result.at("decision").at("reason"),
                              result.at("simulation"), result.at("policy_mutated")}));
  };
  EXPECT_EQ(summary(ok("simulate", R"({"text":"abc","fidelity":"verbatim"})")),
            R"([["text","encoding","decision","simulation","policy_mutated"],"abc",null,"verbatim_or_code",true,false])");
  // One byte over 262,144, the bound at which prose is refused. Here the oversized text is a
  // normal outcome: the answer is 200, the text comes back unchanged and the reason is
  // `size_limit`.
  const std::string large(262'145, 'q');
  EXPECT_EQ(summary(ok("simulate", R"({"text":")" + large + "\"}")),
            R"([["text","encoding","decision","simulation","policy_mutated"],")" + large +
                R"(",null,"size_limit",true,false])");
  // The default fidelity lets the optimizer choose; what it chose is given back.
  std::string table = "[";
  // Forty objects of the same shape, with a comma before each but the first, give the optimizer a
  // table it could encode.
  for (int i = 0; i < 40; ++i) table += std::string(i ? "," : "") + R"({"id":)" + std::to_string(i) + R"(,"name":"n"})";
  table += "]";
  const Json rows = ok("simulate", R"({"text":)" + dumps(Json(table)) + "}");
  // The test does not fix which choice is made, only that the answer is consistent: a named
  // encoding must match the decision and come with a changed text, and no encoding means the text
  // is returned as sent.
  if (rows.at("encoding").is_string()) {
    EXPECT_EQ(rows.at("decision").at("selected"), rows.at("encoding"));
    EXPECT_NE(rows.at("text"), Json(table));
  } else {
    EXPECT_EQ(rows.at("text"), Json(table));
  }
  EXPECT_EQ(rows.find("original"), nullptr);

  for (const std::string body : {R"({"text":"abc","fidelity":"lossy_code"})", R"({"text":"abc","fidelity":null})",
                                 R"({"text":5})", R"({"fidelity":"verbatim"})", R"({"text":"a\ud800"})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(refused("simulate", body, 400), "invalid_component_request");
  }
  EXPECT_EQ(originals(), 0);
}

TEST_P(ComponentActions, OAuthEnrolmentKeepsTheCredentialAndAnswersNoneOfIt) {
  // The odd capitals in `token_type` and the null members are deliberate input for the check on
  // the vault below, which expects "Bearer" and no nulls.
  const std::string tokens =
      R"({"access_token":"at-secret","token_type":"BeArEr","expires_in":3600,"scope":null,"refresh_token":null})";
  const std::string client =
      R"({"client_id":"cid","client_secret":"cs-secret","token_endpoint_auth_method":"private_key_jwt","jwks_uri":null})";
  const std::string credential = R"("tokens":)" + tokens + R"(,"client":)" + client;

  // The same answer for every server this tenant cannot enrol, before the
  // tokens are looked at.
  for (const std::string name : {R"("elsewhere")", R"("plain")", R"("nope")", "5", ""}) {
    SCOPED_TRACE(name);
    const std::string server = name.empty() ? "" : R"("server_name":)" + name + ",";
    EXPECT_EQ(refused("mcp-oauth-enroll", "{" + server + R"("tokens":"bad"})", 404), "upstream_not_found");
  }
  struct Case {
    std::string body;
    std::string code;
  };
  // Two codes are told apart: a missing member, a bad `expected_revision` or an oversized client
  // is `invalid_component_request`, while tokens or a client that are present but malformed are
  // `invalid_oauth_enrollment`.
  const std::vector<Case> cases = {
      {R"({"server_name":"docs","tokens":)" + tokens + "}", "invalid_component_request"},
      {R"({"server_name":"docs","client":)" + client + "}", "invalid_component_request"},
      {R"({"server_name":"docs","tokens":"at","client":)" + client + "}", "invalid_oauth_enrollment"},
      {R"({"server_name":"docs","tokens":[],"client":)" + client + "}", "invalid_oauth_enrollment"},
      {R"({"server_name":"docs","tokens":{"access_token":"x","token_type":"mac"},"client":)" + client + "}",
       "invalid_oauth_enrollment"},
      {R"({"server_name":"docs","tokens":)" + tokens + R"(,"client":{"client_secret":"s"}})", "invalid_oauth_enrollment"},
      {R"({"server_name":"docs",)" + credential + R"(,"expected_revision":true})", "invalid_component_request"},
      {R"({"server_name":"docs",)" + credential + R"(,"expected_revision":-1})", "invalid_component_request"},
      {R"({"server_name":"docs",)" + credential + R"(,"expected_revision":"0"})", "invalid_component_request"},
      {R"({"server_name":"docs","tokens":)" + tokens + R"(,"client":{"client_id":"cid","client_name":")" +
           std::string(70'000, 'n') + "\"}}",
       "invalid_component_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 120));
    EXPECT_EQ(refused("mcp-oauth-enroll", c.body, 400), c.code);
  }

  const std::string first = R"({"server_name":"docs",)" + credential + "}";
  const Reply enrolled = calls_->call("mcp-oauth-enroll", first);
  ASSERT_EQ(enrolled.status, 200) << enrolled.body;
  // Comparing the whole body shows that no part of the credential is returned. Revision 1 also
  // shows that none of the refused enrolments above was stored.
  EXPECT_EQ(enrolled.body, R"({"server_name":"docs","revision":1,"credentials_returned":false})");
  // Without `expected_revision` the call can only create, so repeating it conflicts. Replacing a
  // credential means naming the revision it holds, 1, which then becomes 2.
  EXPECT_EQ(refused("mcp-oauth-enroll", first, 409), "credential_revision_conflict");
  EXPECT_EQ(dumps(ok("mcp-oauth-enroll", R"({"server_name":"docs","expected_revision":1,)" + credential + "}")),
            R"({"server_name":"docs","revision":2,"credentials_returned":false})");

  // What the vault keeps: the validated forms without their null members.
  const Json server = loads(kUpstreams).at(0);
  // The scope is derived from the server's configuration, so this relies on "docs" staying the
  // first entry of `kUpstreams`.
  const std::optional<oauth_vault::StoredCredential> kept = oauth_vault::of(calls_->proxy.app->context().store())
      .read("local", brindlecoast::service::mcp_gateway::oauth::credential_scope(server));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->revision, 2);
  EXPECT_EQ(dumps(kept->value.at("tokens")), R"({"access_token":"at-secret","token_type":"Bearer","expires_in":3600})");
  EXPECT_EQ(dumps(kept->value.at("client")),
            R"({"client_id":"cid","client_secret":"cs-secret","token_endpoint_auth_method":"private_key_jwt"})");
  EXPECT_TRUE(kept->value.at("issued_at").is_double());
  EXPECT_EQ(kept->value.at("refresh_state"), Json("ready"));
  std::vector<std::string> names;
  for (const auto& [name, value] : kept->value.as_object()) names.push_back(name);
  // The list is exact and ordered, so anything else kept beside the credential would fail here.
  EXPECT_EQ(names, (std::vector<std::string>{"tokens", "client", "issued_at", "refresh_state"}));
}

// With a signed passage model loaded, the search view ranks by it for a
// tenant whose policy allows it, and for no other.
TEST(ComponentLearnedRanking, RanksByTheModelOnlyWhereTheTenantAllowsIt) {
  const test_support::ScratchDir dir;
  const bundle_support::Signer signer;
  // The manifest below is made for these exact model bytes, so the exported model must be passed
  // unchanged to both `manifest_for` and `write_bundle`.
  const std::string model = bundle_support::lr::export_model(bundle_support::lr::train(bundle_support::small_records()).weights);
  const JsonObject bundle = bundle_support::write_bundle(dir, signer, model, bundle_support::manifest_for(model));
  // The bundle is captured by reference and its files are in `dir`. Both are declared earlier, so
  // they outlive the service.
  Components calls([&bundle](config::Config& c) {
    durable_on(c);
    c.passage_model = Json(bundle);
  });
  brindlecoast::service::storage::Store& store = calls.proxy.app->context().store();
  store.update_policy("local", policy({{"recovery_enabled", true}}));
  const std::string body =
      R"({"items":[{"text":"the build failed"},{"text":"apple pie"},{"text":"a pie of apples"}],"query":"apple pie",)"
      R"("ranking":"learned"})";
  // The model is loaded at this point, so this refusal comes from the tenant's policy alone. The
  // next policy update takes effect on the running service, without a restart.
  EXPECT_EQ(calls.refused("search-view", body, 403), "learned_ranking_not_enabled");
  store.update_policy("local", policy({{"recovery_enabled", true}, {"learned_ranking_enabled", true}}));
  const Json view = calls.ok("search-view", body);
  EXPECT_EQ(view.at("method"), Json("signed_learned_passage_v1"));
  // Ranking changes the view, not the source: what is kept is still the items in the order they
  // were sent, in compact form.
  EXPECT_EQ(view.at("original").at("sha256"),
            Json(sha256_hex(R"([{"text":"the build failed"},{"text":"apple pie"},{"text":"a pie of apples"}])")));
  // Without the word the view ranks by BM25 as ever.
  EXPECT_EQ(calls.ok("search-view", R"({"items":[{"text":"apple pie"}],"query":"apple"})").at("method"),
            Json("bm25_with_supplied_dependency_distance"));
}

// Only the tests of the fixture run on both backends; the learned ranking test is a plain `TEST`
// and runs once.
INSTANTIATE_TEST_SUITE_P(Backends, ComponentActions, ::testing::Values(Backend::SqliteFile, Backend::Postgres),
                         test_support::backend_test_name);

}  // namespace
