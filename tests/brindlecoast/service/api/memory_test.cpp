// The memory and feedback routes over HTTP on both databases: notes found
// by whole words, their limits, lifetimes and deletion, the item limit and
// the one verdict per request under parallel calls; and hostile input on
// every tenant route answered with its 4xx, never a server error.
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/crypto.hpp"
#include "routes_support.hpp"

namespace {

using namespace routes_test;
using brindlecoast::core::dumps;
using brindlecoast::core::loads;

// Every test here runs against each database named at the end of the file. The helpers check the
// status themselves, so a test that only calls saved() still verifies that the note was accepted.
class MemoryRoute : public RoutesTest {
 protected:
  // The second argument is raw JSON spliced in after the text, so it must begin with a comma, as
  // in ,"ttl":60.
  std::string saved(const std::string& text, const std::string& more = "") {
    const Json answer = expect(201, "POST", "/pelmora/memory", R"({"text":)" + json_text(text) + more + "}");
    // An answer that is not an object gives an empty id, so the failure is reported by the check
    // and not by an exception.
    return answer.is_object() ? answer.at("id").as_string() : std::string();
  }
  // The texts a search answers, in order.
  std::vector<std::string> search(const std::string& query) {
    // The query is appended as it stands: it brings its own "?" and must already be
    // percent-encoded.
    const Json answer = expect(200, "GET", "/pelmora/memory" + query);
    std::vector<std::string> texts;
    if (!answer.is_object()) return texts;
    for (const Json& entry : answer.at("memories").as_array()) texts.push_back(entry.at("text").as_string());
    return texts;
  }
  // A settled request of `tenant`, as the guard leaves one.
  std::string settled_request(const std::string& tenant = "local") {
    const std::string id = brindlecoast::core::uuid4();
    // Admitting alone leaves the request pending; finish() settles it with 200. Feedback is
    // accepted only for a settled request, so both steps are needed.
    store().admit(tenant, id, "service", "memory", 0, 0);
    store().finish(id, tenant, 200);
    return id;
  }
};

TEST_P(MemoryRoute, FindsNotesByWholeWords) {
  // The unknown member "other" is ignored rather than refused.
  const Reply made = call("POST", "/pelmora/memory", R"({"text":"deploy Staging_cluster","other":1})");
  ASSERT_EQ(made.status, 201) << made.body;
  const Json answer = loads(made.body);
  const std::string id = answer.at("id").as_string();
  EXPECT_EQ(made.body, R"({"id":")" + id + R"(","expires_in":2592000})");

  const Reply found = call("GET", "/pelmora/memory?q=STAGING_cluster");
  ASSERT_EQ(found.status, 200) << found.body;
  // The test's clock has not moved since the save, so "created" equals this reading exactly and
  // the whole body can be compared as text. With no ttl given, the note expires 2592000 later.
  const double now = clock_->wall();
  EXPECT_EQ(found.body, R"({"memories":[{"id":")" + id + R"(","text":"deploy Staging_cluster","created":)" +
                            dumps(Json(now)) + R"(,"expires":)" + dumps(Json(now + 2592000)) +
                            R"(,"trust":"user_stored_data"}]})");
  // A prefix is not a word: "stag" does not find "Staging_cluster".
  EXPECT_EQ(call("GET", "/pelmora/memory?q=stag").body, R"({"memories":[]})");
  // Any shared word is enough; "+" is a space, escapes are decoded, the
  // last q wins.
  for (const std::string query : {"?q=nothing+DEPLOY", "?q=nothing%20deploy", "?q=x&q=deploy", "?q=%44eploy"}) {
    EXPECT_EQ(search(query), std::vector<std::string>{"deploy Staging_cluster"}) << query;
  }
  // A query that is not empty but matches no word finds nothing; it does not fall back to the
  // newest notes as an empty one does. The underscore joins words, so "deploy_staging" is a single
  // word the note lacks.
  for (const std::string query : {"?q=d", "?q=%2C%2C", "?q=deploy&q=d", "?q=deploy_staging"}) {
    EXPECT_EQ(search(query), std::vector<std::string>{}) << query;
  }

  // Eleven notes: an empty query answers the ten newest.
  for (int i = 1; i <= 11; ++i) {
    // Each note gets its own creation time, which makes the order "newest first" definite.
    clock_->advance(1);
    saved("note " + std::to_string(i));
  }
  std::vector<std::string> newest;
  // Notes 11 down to 2 are ten entries, so "note 1" and the older deploy note fall outside.
  for (int i = 11; i >= 2; --i) newest.push_back("note " + std::to_string(i));
  EXPECT_EQ(search(""), newest);
  EXPECT_EQ(search("?q="), newest);

  // Expired notes are found no more.
  clock_->advance(2592000);
  // The deploy note was made 11 ticks before the last one, so it is past its lifetime after this
  // jump.
  EXPECT_EQ(search("?q=deploy"), std::vector<std::string>{});
}

TEST_P(MemoryRoute, ChecksTextsAndLifetimes) {
  struct Case {
    std::string body;
    int status;
    std::string code;
  };
  // The text limit counts UTF-8 bytes: 65535 letters plus one two-byte "é" are 65536 characters
  // but 65537 bytes, and are refused. A lifetime must be an integer from 60 to 31536000; 60.0,
  // true and an explicit null are refused, though leaving ttl out is fine. The last row is one
  // byte over 1 MiB and is stopped for its size.
  const std::vector<Case> cases = {
      {R"({"ttl":60})", 400, "invalid_request"},
      {R"({"text":""})", 400, "invalid_request"},
      {R"({"text":null})", 400, "invalid_request"},
      {R"({"text":["a"]})", 400, "invalid_request"},
      {R"({"text":5})", 400, "invalid_request"},
      {R"({"text":"a\ud800"})", 400, "invalid_request"},
      {R"({"text":")" + std::string(65'537, 'a') + "\"}", 400, "invalid_request"},
      {R"({"text":")" + std::string(65'535, 'a') + "\\u00e9\"}", 400, "invalid_request"},
      {R"({"text":"a","ttl":59})", 400, "invalid_request"},
      {R"({"text":"a","ttl":31536001})", 400, "invalid_request"},
      {R"({"text":"a","ttl":60.5})", 400, "invalid_request"},
      {R"({"text":"a","ttl":60.0})", 400, "invalid_request"},
      {R"({"text":"a","ttl":true})", 400, "invalid_request"},
      {R"({"text":"a","ttl":"60"})", 400, "invalid_request"},
      {R"({"text":"a","ttl":null})", 400, "invalid_request"},
      {R"({"text":"a","ttl":1e999})", 400, "invalid_request"},
      {R"({"text":"a","ttl":99999999999999999999999})", 400, "invalid_request"},
      {"[]", 400, "invalid_json"},
      {std::string(1'048'577, ' '), 413, "request_too_large"},
  };
  for (const Case& c : cases) {
    // The body is cut in the failure message because some of these run to a megabyte.
    EXPECT_EQ(refused(c.status, "POST", "/pelmora/memory", c.body), c.code) << c.body.substr(0, 80);
  }
  // No refused save may leave a note behind.
  EXPECT_EQ(search(""), std::vector<std::string>{});

  // Both ends of the lifetime range are themselves allowed.
  EXPECT_EQ(expect(201, "POST", "/pelmora/memory", R"({"text":"a","ttl":60})").at("expires_in"), Json(60));
  EXPECT_EQ(expect(201, "POST", "/pelmora/memory", R"({"text":"b","ttl":31536000})").at("expires_in"),
            Json(31536000));
  // Exactly at the byte limit, one less than the smallest refused text above.
  saved(std::string(65'536, 'c'));
  // Any text is kept as it was, a NUL included.
  expect(201, "POST", "/pelmora/memory", R"({"text":"\u00e9t\u00e9 \u0000 nul"})");
  // The query is the upper-case "ÉTÉ", so case is ignored beyond ASCII as well. The length 11 is
  // given because the literal holds a NUL, at which the string would otherwise end: 2+1+2 bytes
  // for the word, then space, NUL, space and "nul".
  EXPECT_EQ(search("?q=%C3%89T%C3%89"), std::vector<std::string>{std::string("\xc3\xa9t\xc3\xa9 \0 nul", 11)});
}

TEST_P(MemoryRoute, DeletesOnlyTheTenantsOwnNotes) {
  const std::string id = saved("keep this");
  store().create_tenant("other", proxy_test::policy({{"memory_enabled", true}}));
  // Saved through the store directly, since the route calls in this test act for the tenant
  // "local".
  const std::string theirs = store().memory_save("other", Json("their note"), Json(600)).at("id").as_string();

  // Another tenant's note gets the same answer as one that does not exist, so the reply does not
  // reveal that the id is in use.
  EXPECT_EQ(call("DELETE", "/pelmora/memory/" + theirs).body, R"({"deleted":false})");
  EXPECT_EQ(store().memory_search("other", "note").size(), 1u);
  // The real id followed by a NUL must not be cut back to the real id and delete the note; the
  // search after the loop shows it is still there. %ED%A0%80 is an encoded lone surrogate, which
  // is not valid UTF-8.
  for (const std::string& odd : std::vector<std::string>{"nope", "%00", id + "%00", "%ED%A0%80", std::string(5'000, 'x')}) {
    const Reply reply = call("DELETE", "/pelmora/memory/" + odd);
    EXPECT_EQ(reply.status, 200) << odd.substr(0, 40) << " " << reply.body;
    EXPECT_EQ(reply.body, R"({"deleted":false})") << odd.substr(0, 40);
  }
  EXPECT_EQ(search("?q=keep"), std::vector<std::string>{"keep this"});
  EXPECT_EQ(call("DELETE", "/pelmora/memory/" + id).body, R"({"deleted":true})");
  // A repeated delete is no error; it only reports that nothing was left to remove.
  EXPECT_EQ(call("DELETE", "/pelmora/memory/" + id).body, R"({"deleted":false})");
  EXPECT_EQ(search("?q=keep"), std::vector<std::string>{});

  // Without memory_enabled, searching and saving are refused; deleting still
  // answers.
  const std::string last = saved("last");
  // The last note has to be saved before this switch, since saving is refused afterwards.
  set_policy({{"memory_enabled", false}});
  EXPECT_EQ(refused(403, "GET", "/pelmora/memory?q=last"), "memory_disabled");
  EXPECT_EQ(refused(403, "POST", "/pelmora/memory", R"({"text":"x"})"), "memory_disabled");
  // The refusal says which switch turns memory on.
  EXPECT_EQ(call("GET", "/pelmora/memory?q=last").body,
            R"({"error":{"type":"memory_disabled","message":"Memory is off in this tenant's policy (the default); )"
            R"(set \"memory_enabled\": true in the policy to turn it on."}})");
  EXPECT_EQ(call("DELETE", "/pelmora/memory/" + last).body, R"({"deleted":true})");
}

// Parallel saves against memory_max_items: exactly as many as the limit are
// kept, the others refused with "memory_item_limit".
TEST_P(MemoryRoute, ParallelSavesKeepTheItemLimitConcurrent) {
  set_policy({{"memory_max_items", 5}});
  constexpr int kSaves = 30;
  std::vector<Reply> replies(kSaves);
  // The latch releases all threads together, so that the saves really compete for the last free
  // places.
  std::latch start(kSaves);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSaves; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes only its own element of a vector that is already full size, so the
      // replies need no lock.
      replies[static_cast<std::size_t>(i)] =
          call("POST", "/pelmora/memory", R"({"text":"note )" + std::to_string(i) + "\"}");
    });
  }
  for (std::thread& t : threads) t.join();
  int kept = 0;
  for (const Reply& reply : replies) {
    if (reply.status == 201) {
      ++kept;
    } else {
      // A save that loses the race must get the limit's refusal, not a database error.
      EXPECT_EQ(reply.status, 413) << reply.body;
      EXPECT_EQ(code_of(reply), "memory_item_limit");
    }
  }
  EXPECT_EQ(kept, 5);
  // The stored notes agree with the number of 201 answers, so no refused save was kept.
  EXPECT_EQ(search("").size(), 5u);

  // A freed place, or an expired note, makes room again.
  const std::string id = loads(call("GET", "/pelmora/memory").body).at("memories").at(0).at("id").as_string();
  EXPECT_EQ(refused(413, "POST", "/pelmora/memory", R"({"text":"one more"})"), "memory_item_limit");
  EXPECT_EQ(call("DELETE", "/pelmora/memory/" + id).body, R"({"deleted":true})");
  // Fills the place freed by the delete with a note of the shortest lifetime. The other four have
  // the default one, so only this note has expired after the clock moves by 60.
  saved("one more", R"(,"ttl":60)");
  clock_->advance(60);
  // saved() expects a 201, so this line is the check that an expired note no longer counts towards
  // the limit.
  saved("and another");
}

TEST_P(MemoryRoute, RecordsOneVerdictPerSettledRequest) {
  const std::string id = settled_request();
  // A negative verdict is recorded like a positive one, and the unknown member "x" is ignored.
  const Reply first = call("POST", "/pelmora/feedback", R"({"request_id":")" + id + R"(","accepted":false,"x":1})");
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, R"({"recorded":true})");
  // The second verdict differs from the first, yet it is refused and does not replace it.
  EXPECT_EQ(refused(409, "POST", "/pelmora/feedback", R"({"request_id":")" + id + R"(","accepted":true})"),
            "feedback_already_recorded");

  store().create_tenant("other", proxy_test::policy());
  const std::string theirs = settled_request("other");
  const std::string pending = brindlecoast::core::uuid4();
  // Admitted but never finished, so this request stays pending.
  store().admit("local", pending, "service", "memory", 0, 0);
  const std::string fresh = settled_request();
  struct Case {
    std::string body;
    int status;
    std::string code;
  };
  // Any string that names no settled request of this tenant answers 404, whether the request is
  // another tenant's, still pending or made up. The fresh id with a NUL appended must not match
  // the fresh request. A request_id that is not a string, or a verdict that is not a true boolean,
  // answers 400.
  const std::vector<Case> cases = {
      {R"({"request_id":")" + theirs + R"(","accepted":true})", 404, "request_not_found"},
      {R"({"request_id":")" + pending + R"(","accepted":true})", 404, "request_not_found"},
      {R"({"request_id":"nope","accepted":true})", 404, "request_not_found"},
      {R"({"request_id":")" + fresh + R"(\u0000","accepted":true})", 404, "request_not_found"},
      {R"({"request_id":"\ud800","accepted":true})", 404, "request_not_found"},
      {R"({"request_id":")" + std::string(100'000, 'r') + R"(","accepted":true})", 404, "request_not_found"},
      {R"({"request_id":")" + fresh + R"(","accepted":"true"})", 400, "invalid_request"},
      {R"({"request_id":")" + fresh + R"(","accepted":1})", 400, "invalid_request"},
      {R"({"request_id":")" + fresh + R"(","accepted":null})", 400, "invalid_request"},
      {R"({"request_id":")" + fresh + R"("})", 400, "invalid_request"},
      {R"({"accepted":true})", 400, "invalid_request"},
      {R"({"request_id":{},"accepted":true})", 400, "invalid_request"},
      {R"({"request_id":5,"accepted":true})", 400, "invalid_request"},
      {R"({"request_id":null,"accepted":true})", 400, "invalid_request"},
      {"[]", 400, "invalid_json"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refused(c.status, "POST", "/pelmora/feedback", c.body), c.code) << c.body.substr(0, 80);
  }
  // None of those recorded anything: the fresh request still takes one.
  EXPECT_EQ(call("POST", "/pelmora/feedback", R"({"request_id":")" + fresh + R"(","accepted":true})").status, 200);
}

// Verdicts on one request arriving at once: one is recorded, every other is
// refused with a conflict, none fails.
TEST_P(MemoryRoute, ParallelVerdictsRecordOneConcurrent) {
  const std::string id = settled_request();
  constexpr int kCalls = 16;
  std::vector<Reply> replies(kCalls);
  std::latch start(kCalls);
  std::vector<std::thread> threads;
  // All calls send the same verdict, so even an identical repeat counts as a conflict.
  const std::string body = R"({"request_id":")" + id + R"(","accepted":true})";
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      replies[static_cast<std::size_t>(i)] = call("POST", "/pelmora/feedback", body);
    });
  }
  for (std::thread& t : threads) t.join();
  int recorded = 0;
  for (const Reply& reply : replies) {
    if (reply.status == 200) {
      ++recorded;
    } else {
      // Losing the race has to show as a conflict and not as a failed transaction.
      EXPECT_EQ(reply.status, 409) << reply.body;
    }
  }
  EXPECT_EQ(recorded, 1);
}

// Hostile input on every tenant route: wrong types, long texts, lone
// surrogates, huge numbers, deep nesting and repeated parameters are each
// answered with a 4xx, never with a server error.
TEST_P(MemoryRoute, HostileInputNeverFailsTheServer) {
  // A stored original gives a real handle, so that the odd parameters below are tried on something
  // that exists.
  const std::string handle = loads(call("POST", "/pelmora/originals",
                                        R"({"retrieval_capability":"pelmora.originals.v1","text":"{\"a\":[1]}"})")
                                       .body)
                                 .at("handle")
                                 .as_string();
  // 5000 nested arrays, balanced and thus well-formed JSON: the danger is the depth, not the
  // syntax.
  const std::string nested = std::string(5'000, '[') + std::string(5'000, ']');
  const std::string deep_object = R"({"text":"a","ttl":)" + nested + "}";
  // A number of 5001 digits, valid as JSON but beyond every built-in integer and floating-point
  // type.
  const std::string huge = "1" + std::string(5'000, '0');
  struct Case {
    std::string method, target, body;
  };
  // Several rows repeat a parameter or a member, so hostile input is also tried where one value
  // overrides another. The 43 bare percent signs are escapes with no digits after them.
  const std::vector<Case> cases = {
      {"POST", "/pelmora/originals", R"({"retrieval_capability":"pelmora.originals.v1","text":"a","ttl":)" + huge + "}"},
      {"POST", "/pelmora/originals", R"({"retrieval_capability":"pelmora.originals.v1","text":"a","ttl":)" + nested + "}"},
      {"POST", "/pelmora/originals", R"({"retrieval_capability":"pelmora.originals.v1","data_base64":)" + nested + "}"},
      {"POST", "/pelmora/originals", R"({"retrieval_capability":"pelmora.originals.v1","text":"\udfff\ud800"})"},
      {"POST", "/pelmora/originals", R"({"retrieval_capability":"pelmora.originals.v1","text":1e999})"},
      {"POST", "/pelmora/originals", R"({"retrieval_capability":"pelmora.originals.v1","text":NaN})"},
      {"GET", "/pelmora/originals/" + handle + "?start=" + huge, ""},
      {"GET", "/pelmora/originals/" + handle + "?start=1&start=2&start=" + std::string(3'000, '9'), ""},
      {"GET", "/pelmora/originals/" + handle + "?mode=json_pointer&pointer=%ED%A0%80", ""},
      {"GET", "/pelmora/originals/" + handle + "?mode=json_pointer&pointer=/%00", ""},
      {"GET", "/pelmora/originals/" + handle + "?mode=%00&mode=lines&mode=" + std::string(10'000, 'm'), ""},
      {"GET", "/pelmora/originals/pmo_" + std::string(43, '%') + "", ""},
      {"GET", "/pelmora/originals/%00%ED%A0%80" + std::string(3'000, 'h'), ""},
      {"DELETE", "/pelmora/originals/%00", ""},
      {"POST", "/pelmora/expand", R"({"handles":)" + nested + "}"},
      {"POST", "/pelmora/expand", R"({"handles":["\ud800\u0000"],"handles":[)" + huge + "]}"},
      {"POST", "/pelmora/expand", R"({"handles":[[[["x"]]]]})"},
      {"POST", "/pelmora/compress", R"({"text":)" + nested + "}"},
      {"POST", "/pelmora/compress", R"({"text":"a","fidelity":)" + huge + "}"},
      {"POST", "/pelmora/compress", R"({"text":"\ud800","fidelity":"verbatim"})"},
      {"POST", "/pelmora/memory", deep_object},
      {"POST", "/pelmora/memory", R"({"text":"a","ttl":)" + huge + "}"},
      {"POST", "/pelmora/memory", R"({"text":"\udc00 words","ttl":60})"},
      {"POST", "/pelmora/memory", R"({"text":{"nested":)" + nested + "}}"},
      {"POST", "/pelmora/feedback", R"({"request_id":)" + nested + R"(,"accepted":true})"},
      {"POST", "/pelmora/feedback", R"({"request_id":"a","accepted":)" + huge + "}"},
      {"POST", "/pelmora/feedback", R"({"request_id":[],"accepted":false})"},
      {"POST", "/pelmora/feedback", R"({"request_id":"\udbff","accepted":true,"accepted":false})"},
  };
  for (const Case& c : cases) {
    const Reply reply = call(c.method, c.target, c.body);
    // Only the range is checked: the exact refusal depends on the route, but each of them has to
    // be a 4xx.
    EXPECT_GE(reply.status, 400) << c.method << " " << c.target.substr(0, 80) << " " << c.body.substr(0, 80) << " "
                                 << reply.body;
    EXPECT_LT(reply.status, 500) << c.method << " " << c.target.substr(0, 80) << " " << c.body.substr(0, 80) << " "
                                 << reply.body;
  }
  // Odd texts where any text is allowed are answered as any other.
  EXPECT_EQ(call("GET", "/pelmora/memory?q=%ED%A0%80%00" + std::string(20'000, 'w')).body, R"({"memories":[]})");
  // Deleting a note takes any text as an id, unlike deleting an original, where an odd handle is
  // among the refused cases above.
  EXPECT_EQ(call("DELETE", "/pelmora/memory/%ED%A0%80").body, R"({"deleted":false})");
}

// Runs each test above once on an SQLite file and once on PostgreSQL, so both stores must show the
// same limits, matching and conflict answers.
INSTANTIATE_TEST_SUITE_P(Databases, MemoryRoute, ::testing::Values(Backend::SqliteFile, Backend::Postgres),
                         test_support::backend_test_name);

}  // namespace
