// The originals, expand and compress routes over HTTP on both databases:
// the original record and its rationed reads, the forms a store and a read
// take, owners, the read budget under parallel reads and the quota under
// parallel stores, elided bodies, and the router on one text.
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"
#include "routes_support.hpp"

namespace {

using namespace routes_test;
using brindlecoast::core::dumps;
using brindlecoast::core::loads;

// Splices `members` in after the capability, so it must hold at least one member and no outer
// braces; an empty string would leave a trailing comma and break the JSON. A body that must lack
// the capability, or carry nothing beside it, is written out in full instead.
std::string store_body(const std::string& members) {
  return R"({"retrieval_capability":"pelmora.originals.v1",)" + members + "}";
}

// Helpers shared by the tests that need stored originals. Each goes through the HTTP routes with
// key "a" unless told otherwise, and since a handle answers only to its owner, a test that stores
// with another key must also read with it.
class OriginalsRoute : public RoutesTest {
 protected:
  // Stores `members` and answers the new handle.
  std::string stored(const std::string& members, const std::string& key = "a") {
    // An answer that is not an object gives an empty handle, so a failed store shows up as a
    // failed expectation and not as an error from `at`.
    const Json record = expect(201, "POST", "/pelmora/originals", store_body(members), key);
    return record.is_object() ? record.at("handle").as_string() : std::string();
  }
  std::string stored_bytes(const std::string& bytes, const std::string& key = "a") {
    // Base64 carries bytes that a JSON string cannot, such as a lone 0xff, so this is the way to
    // store originals that are not UTF-8.
    return stored(R"("data_base64":")" + brindlecoast::core::base64_encode(bytes) + "\"", key);
  }
  // `query` brings its own leading "?". Each successful read spends one of the original's 64
  // reads, so an extra call here shifts the remaining_calls that a test expects.
  Json read(const std::string& handle, const std::string& query = "", const std::string& key = "a") {
    return expect(200, "GET", "/pelmora/originals/" + handle + query, "", key);
  }
};

TEST_P(OriginalsRoute, StoresReadsAndDeletesOneOriginal) {
  // No ttl is sent, so that the expiry in the answer shows the default lifetime.
  const Reply made = call("POST", "/pelmora/originals", store_body(R"("text":"hello")"));
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.headers.get("cache-control"), "no-store");
  const Json record = loads(made.body);
  const std::string handle = record.at("handle").as_string();
  // The handle is not known beforehand. Its form is checked here, and the text is then spliced
  // into the expected bodies so that the rest can be compared whole, member order included.
  EXPECT_TRUE(brindlecoast::service::durable::is_handle(handle)) << handle;
  // Members in the record's order; the expiry is the store time plus the
  // default lifetime.
  EXPECT_EQ(made.body, R"({"handle":")" + handle +
                           R"(","sha256":"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824",)"
                           R"("bytes":5,"expires_at":)" +
                           dumps(Json(clock_->wall() + 3600)) +
                           R"(,"contract":"byte_exact","retrieval":"/pelmora/originals/)" + handle + "\"}");

  // Follows the path from the record itself, which proves that `retrieval` can be used as it
  // stands.
  const Reply got = call("GET", record.at("retrieval").as_string());
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.headers.get("cache-control"), "no-store");
  // The window ends at 5, the size of the original, so next_start is null. This first read leaves
  // 64 - 1 = 63 calls.
  EXPECT_EQ(got.body, R"({"handle":")" + handle +
                          R"(","sha256":"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824",)"
                          R"("original_bytes":5,"mode":"bytes","start":0,"end":5,"data_base64":"aGVsbG8=",)"
                          R"("next_start":null,"contract":"byte_exact","returned_bytes":5,"remaining_calls":63})");

  // Another key of the tenant, or the same key beside another
  // authorization header, is another owner: the original is not there.
  EXPECT_EQ(refused(404, "GET", "/pelmora/originals/" + handle, "", "b"), "original_not_found");
  // The refused delete must also leave the original in place; the owner's delete further down
  // answers 200 only if it did.
  EXPECT_EQ(refused(404, "DELETE", "/pelmora/originals/" + handle, "", "b"), "original_not_found");
  const Reply other = call("GET", "/pelmora/originals/" + handle, "", "a", "authorization: Bearer x\r\n");
  EXPECT_EQ(other.status, 404) << other.body;

  // The first delete answers 200 and a repeated one 404, so a client can tell whether its call
  // removed anything.
  const Reply deleted = call("DELETE", "/pelmora/originals/" + handle);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, R"({"deleted":true})");
  EXPECT_EQ(refused(404, "DELETE", "/pelmora/originals/" + handle), "original_not_found");
  EXPECT_EQ(refused(404, "GET", "/pelmora/originals/" + handle), "original_not_found");
  // A handle of the wrong form is looked up nowhere.
  EXPECT_EQ(refused(404, "GET", "/pelmora/originals/pmo_short"), "original_not_found");

  // An expired original is gone at once.
  const std::string lapsing = stored(R"("text":"x","ttl":1)");
  // With a ttl of 1 this step lands exactly on the expiry time, so the test fixes the boundary: an
  // original is already gone when the clock equals expires_at, not one second later.
  clock_->advance(1);
  EXPECT_EQ(refused(404, "GET", "/pelmora/originals/" + lapsing), "original_not_found");

  // This comes last because the policy stays off for the rest of the test, and every store above
  // needs recovery to be on.
  set_policy({{"recovery_enabled", false}});
  EXPECT_EQ(refused(403, "POST", "/pelmora/originals", store_body(R"("text":"x")")), "recovery_disabled");
  // The refusal says which switch turns recovery on.
  EXPECT_EQ(call("POST", "/pelmora/originals", store_body(R"("text":"x")")).body,
            R"({"error":{"type":"recovery_disabled","message":"Recovery of stored originals is off in this )"
            R"(tenant's policy (the default); set \"recovery_enabled\": true in the policy to turn it on."}})");
}

TEST_P(OriginalsRoute, RefusesStoreRequestsOfTheWrongForm) {
  struct Case {
    std::string body;
    int status;
    std::string code;
  };
  // One byte past the largest original. The whole body still stays under the request limit, so the
  // refusal comes from the original's size and not from the body's.
  const std::string big(4'000'001, 'a');
  // The order of the checks shows in the codes. Members are counted by presence, not value: two
  // nulls are two representations, while a single null text is one representation of the wrong
  // type. A ttl must be a JSON integer from 1 to 86400, so 3600.0 is refused although its value is
  // in range. The body of 6,000,001 spaces gets 413 and not invalid_json, so its size is checked
  // before it is parsed.
  const std::vector<Case> cases = {
      // The capability is checked first, whatever else the body holds.
      {R"({"text":"a","data_base64":"YQ=="})", 422, "retrieval_capability_required"},
      {R"({"retrieval_capability":"pelmora.originals.v2","text":"a"})", 422, "retrieval_capability_required"},
      {R"({"retrieval_capability":["pelmora.originals.v1"],"text":"a"})", 422, "retrieval_capability_required"},
      {store_body(R"("text":"a","data_base64":"YQ==")"), 400, "one_original_representation_required"},
      {store_body(R"("text":null,"data_base64":null)"), 400, "one_original_representation_required"},
      {R"({"retrieval_capability":"pelmora.originals.v1"})", 400, "one_original_representation_required"},
      {store_body(R"("text":null)"), 400, "invalid_original"},
      {store_body(R"("text":{"a":1})"), 400, "invalid_original"},
      {store_body(R"("data_base64":5)"), 400, "invalid_original"},
      // Strict base64 with padding, nothing else.
      {store_body(R"("data_base64":"aGVs\nbG8=")"), 400, "invalid_request"},
      {store_body(R"("data_base64":" aGVsbG8=")"), 400, "invalid_request"},
      {store_body(R"("data_base64":"a-_b")"), 400, "invalid_request"},
      {store_body(R"("data_base64":"aGVsbG8")"), 400, "invalid_request"},
      {store_body(R"("data_base64":"aGVsbG8==")"), 400, "invalid_request"},
      {store_body(R"("data_base64":"aG=sbG8=")"), 400, "invalid_request"},
      // A lone surrogate has no UTF-8 form to store.
      {store_body(R"("text":"a\ud800b")"), 400, "invalid_request"},
      {store_body(R"("text":"a","ttl":0)"), 400, "invalid_ttl"},
      {store_body(R"("text":"a","ttl":86401)"), 400, "invalid_ttl"},
      {store_body(R"("text":"a","ttl":3600.0)"), 400, "invalid_ttl"},
      {store_body(R"("text":"a","ttl":"3600")"), 400, "invalid_ttl"},
      {store_body(R"("text":"a","ttl":true)"), 400, "invalid_ttl"},
      {store_body(R"("text":"a","ttl":null)"), 400, "invalid_ttl"},
      {store_body(R"("text":"a","ttl":123456789012345678901234567890)"), 400, "invalid_ttl"},
      {store_body(R"("text":"a","ttl":-1e400)"), 400, "invalid_ttl"},
      {store_body(R"("text":")" + big + "\""), 413, "original_size_exceeded"},
      {"[]", 400, "invalid_json"},
      {"", 400, "invalid_json"},
      {std::string(200'000, '[') + std::string(200'000, ']'), 400, "invalid_json"},
      {std::string(6'000'001, ' '), 413, "request_too_large"},
  };
  // The body is cut to 120 characters in the failure message, since some cases run to megabytes.
  for (const Case& c : cases) {
    EXPECT_EQ(refused(c.status, "POST", "/pelmora/originals", c.body), c.code) << c.body.substr(0, 120);
  }
  // Nothing of the refused stores was kept.
  EXPECT_EQ(proxy_->rows("SELECT handle FROM pelmora_originals").size(), 0u);

  // The limits themselves are accepted.
  const std::string largest = stored(R"("text":")" + std::string(4'000'000, 'a') + "\"");
  // Starts at the last of 4,000,000 bytes, so one "a" comes back, which is YQ== in base64. This
  // shows that the end was stored without fetching the whole original.
  EXPECT_EQ(read(largest, "?start=3999999").at("data_base64"), Json("YQ=="));
  const Json day = expect(201, "POST", "/pelmora/originals", store_body(R"("text":"a","ttl":86400)"));
  EXPECT_EQ(day.at("expires_at"), Json(clock_->wall() + 86400));
  // Other members are ignored; the text is stored as its UTF-8.
  const std::string unicode = stored(R"("text":"\u00e9\ud83d\ude00","other":[1])");
  // The escaped surrogate pair becomes one character of four UTF-8 bytes, and the accented letter
  // takes two, so six bytes are stored. Only a surrogate without its partner is refused.
  EXPECT_EQ(read(unicode).at("data_base64"), Json(brindlecoast::core::base64_encode("\xc3\xa9\xf0\x9f\x98\x80")));

  // An empty original.
  const Json empty = expect(201, "POST", "/pelmora/originals", store_body(R"("data_base64":"")"));
  // Zero bytes is a valid original, unlike a missing or null one: it gets a handle and the digest
  // of empty input.
  EXPECT_EQ(empty.at("bytes"), Json(0));
  EXPECT_EQ(empty.at("sha256"), Json(brindlecoast::core::sha256_hex("")));
  const Json nothing = read(empty.at("handle").as_string());
  // The five values are joined in order: start 0, end 0, an empty string, a null next_start and 0
  // returned bytes. Start equal to the size is therefore allowed, and an empty window ends the
  // reading instead of pointing to itself.
  EXPECT_EQ(dumps(nothing.at("start")) + dumps(nothing.at("end")) + dumps(nothing.at("data_base64")) +
                dumps(nothing.at("next_start")) + dumps(nothing.at("returned_bytes")),
            R"(00""null0)");
}

TEST_P(OriginalsRoute, ReadsWindowsAsTheQueryAsks) {
  std::string bytes(100'000, '\0');
  // Since 7 is odd, the pattern repeats only every 256 bytes, so a window shifted by a few bytes
  // cannot match by chance. It also yields bytes that are not UTF-8 (i = 18 gives 129 with no lead
  // byte before it), which the lines refusal below needs.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  const std::string handle = stored_bytes(bytes);
  // Builds the expected base64 from the local copy for the half-open range from `from` up to but
  // not including `to`, the same convention as the start and end in the answers.
  auto window = [&](std::size_t from, std::size_t to) {
    return Json(brindlecoast::core::base64_encode(bytes.substr(from, to - from)));
  };

  // Without an end, the longest window; next_start leads on to the rest.
  const Json first = read(handle);
  EXPECT_EQ(first.at("end"), Json(65'536));
  EXPECT_EQ(first.at("next_start"), Json(65'536));
  EXPECT_EQ(first.at("data_base64"), window(0, 65'536));
  // Continues from the next_start of the first read: 65,536 up to 100,000 is 34,464 bytes, which
  // fits one window, so no next_start follows.
  const Json second = read(handle, "?start=65536");
  EXPECT_EQ(second.at("end"), Json(100'000));
  EXPECT_EQ(second.at("next_start"), Json());
  EXPECT_EQ(second.at("data_base64"), window(65'536, 100'000));

  // Query texts: "+" is a space, escapes are decoded, the last of repeated
  // parameters wins, and numbers read as Python's int() reads them.
  struct Case {
    std::string query;
    std::int64_t start, end;
  };
  // Some cases combine rules: "+5+" decodes to " 5 " and is trimmed, while %2B9 decodes to "+9", a
  // signed number. A start of 100,000 equals the size and gives an empty window. The last case
  // asks for exactly the longest window and carries empty and nameless parameters that must be
  // skipped.
  const std::vector<Case> windows = {
      {"?start=5&end=9", 5, 9},
      {"?start=1&start=7&end=2&end=10", 7, 10},
      {"?start=+5+&end=%2B9", 5, 9},
      {"?start=1_0&end=%EF%BC%91%EF%BC%92", 10, 12},  // full-width digits
      {"?st%61rt=3&end=4", 3, 4},
      {"?start=-0&end=0", 0, 0},
      {"?start=100000", 100'000, 100'000},
      {"?start=0&end=65536&&junk&=x", 0, 65'536},
  };
  for (const Case& c : windows) {
    // Each case is a counted read, so adding one lowers the remaining count that is checked at the
    // end of this test.
    const Json part = read(handle, c.query);
    EXPECT_EQ(part.at("start"), Json(c.start)) << c.query;
    EXPECT_EQ(part.at("end"), Json(c.end)) << c.query;
    EXPECT_EQ(part.at("data_base64"), window(static_cast<std::size_t>(c.start), static_cast<std::size_t>(c.end)))
        << c.query;
  }

  struct Refusal {
    std::string query;
    int status;
    std::string code;
  };
  // Text that is no number gives invalid_request, while a number out of range gives invalid_start
  // or invalid_end. So 26 digits are a number too large for the range, but 4,301 digits exceed the
  // 4,300 that Python's int() takes by default and count as unreadable. A window of 65,537 bytes
  // is one too long and answers 413. Mode names are case sensitive.
  const std::vector<Refusal> refusals = {
      {"?start=abc", 400, "invalid_request"},
      {"?start=", 400, "invalid_request"},
      {"?start=1.5", 400, "invalid_request"},
      {"?start=1__0", 400, "invalid_request"},
      {"?end=0x10", 400, "invalid_request"},
      {"?start=%FF", 400, "invalid_request"},
      {"?start=" + std::string(4301, '1'), 400, "invalid_request"},
      {"?start=-1", 400, "invalid_start"},
      {"?start=100001", 400, "invalid_start"},
      {"?start=99999999999999999999999999", 400, "invalid_start"},
      {"?start=-99999999999999999999999999", 400, "invalid_start"},
      {"?start=10&end=9", 400, "invalid_end"},
      {"?end=100001", 400, "invalid_end"},
      {"?end=99999999999999999999999999", 400, "invalid_end"},
      {"?start=0&end=65537", 413, "retrieval_range_exceeded"},
      {"?mode=byte", 400, "invalid_retrieval_mode"},
      {"?mode=bytes&mode=Bytes", 400, "invalid_retrieval_mode"},
      {"?mode=lines", 422, "original_not_utf8"},
      {"?mode=json_pointer", 422, "json_pointer_unavailable"},
  };
  // None of these may spend a read. The check after the loop expects 64 - 3 - 8 = 53: the two
  // opening reads, the eight windows and the checking read itself.
  for (const Refusal& r : refusals) {
    EXPECT_EQ(refused(r.status, "GET", "/pelmora/originals/" + handle + r.query), r.code) << r.query;
  }
  // A refused read counts nothing: 2 + the windows above were counted.
  EXPECT_EQ(read(handle, "?end=0").at("remaining_calls"), Json(64 - 3 - static_cast<std::int64_t>(windows.size())));
  // The number is read before the handle is looked up.
  EXPECT_EQ(refused(400, "GET", "/pelmora/originals/pmo_x?start=x"), "invalid_request");
}

TEST_P(OriginalsRoute, ReadsLinesAndJsonPointers) {
  const std::string lines = stored(R"("text":"a\r\nb\nc")");
  // In this mode start and end count lines, not bytes, so end=1 asks for the first line only.
  const Json head = read(lines, "?mode=lines&end=1");
  // The line keeps its own ending, so "a\r\n" makes returned_bytes 3 of the 6 stored. The
  // unterminated "c" counts as the third line.
  EXPECT_EQ(dumps(head), R"({"handle":")" + lines +
                             R"(","sha256":")" + brindlecoast::core::sha256_hex("a\r\nb\nc") +
                             R"(","original_bytes":6,"mode":"lines","start":0,"end":1,"text":"a\r\n",)"
                             R"("total_lines":3,"next_start":1,"contract":"byte_exact_utf8_range",)"
                             R"("returned_bytes":3,"remaining_calls":63})");
  // Joining this text to the first part gives back the original exactly, mixed line endings and
  // the missing final newline included.
  const Json rest = read(lines, "?mode=lines&start=1");
  EXPECT_EQ(rest.at("text"), Json("b\nc"));
  EXPECT_EQ(rest.at("next_start"), Json());
  // Only three lines exist, so a start of 4 lies past the end, refused with the same code as a
  // byte start beyond the size.
  EXPECT_EQ(refused(400, "GET", "/pelmora/originals/" + lines + "?mode=lines&start=4"), "invalid_start");

  // Not UTF-8: no lines, but every byte.
  const std::string binary = stored_bytes("\xff\n");
  EXPECT_EQ(refused(422, "GET", "/pelmora/originals/" + binary + "?mode=lines"), "original_not_utf8");
  // The bytes 0xff and 0x0a encode to /wo=, so an original that has no line form can still be
  // fetched whole.
  EXPECT_EQ(read(binary).at("data_base64"), Json("/wo="));

  const std::string document = stored(R"("text":"{\"a/b\": [1, {\"c d\": \"\u00e9\"}], \"~\": null}")");
  struct Case {
    std::string pointer;  // as it goes into the query
    std::string json;
  };
  // Two decodings apply in turn: first the query's, then the pointer's. "%7E1" becomes "~1" and
  // then "/", and "c+d" becomes "c d". The values come back as compact JSON, with the stored
  // spaces dropped and the members in their order, which is why the contract here promises the
  // value and not the bytes.
  const std::vector<Case> found = {
      {"", R"({"a/b":[1,{"c d":"é"}],"~":null})"},
      {"/a~1b", R"([1,{"c d":"é"}])"},
      {"/a~1b/1/c+d", R"("é")"},
      {"/a%7E1b/0", "1"},
      {"/~0", "null"},
  };
  for (const Case& c : found) {
    const Json part = read(document, "?mode=json_pointer&pointer=" + c.pointer);
    EXPECT_EQ(part.at("json"), Json(c.json)) << c.pointer;
    EXPECT_EQ(part.at("contract"), Json("json_value_preserving"));
  }
  // These begin with a slash but lead to no value: an index with a leading zero, the position
  // after the last element, an index past a two-element array, a missing name, an unknown escape,
  // and a step into a number. All answer 422.
  for (const std::string pointer : {"/a~1b/01", "/a~1b/-", "/a~1b/2", "/nope", "/~2", "/a~1b/0/x"}) {
    EXPECT_EQ(refused(422, "GET", "/pelmora/originals/" + document + "?mode=json_pointer&pointer=" + pointer),
              "json_pointer_unavailable")
        << pointer;
  }
  // A pointer that is not empty must begin with a slash. This is an error in the request itself,
  // hence 400 and not the 422 of a pointer that finds nothing.
  EXPECT_EQ(refused(400, "GET", "/pelmora/originals/" + document + "?mode=json_pointer&pointer=a"),
            "invalid_json_pointer");
  // The slash and 2,048 letters make 2,049 characters. Such a pointer is refused as malformed,
  // where a short unknown name would answer 422.
  EXPECT_EQ(refused(400, "GET",
                    "/pelmora/originals/" + document + "?mode=json_pointer&pointer=/" + std::string(2048, 'a')),
            "invalid_json_pointer");
  // With "a" given twice, the value of the document is ambiguous, so even the whole document,
  // asked for without a pointer, is not served in this mode.
  const std::string repeated = stored(R"("text":"{\"a\":1,\"a\":2}")");
  EXPECT_EQ(refused(422, "GET", "/pelmora/originals/" + repeated + "?mode=json_pointer"), "json_pointer_unavailable");
}

// A hundred parallel reads of one original: the budget of 64 holds, each
// remaining count is answered exactly once, and the rest are refused with
// the rate limit's headers.
TEST_P(OriginalsRoute, ParallelReadsSpendTheBudgetOnceConcurrent) {
  const std::string handle = stored(R"("text":"hello")");
  constexpr int kReads = 100;
  // Sized before the threads start, so each thread writes only its own element and the vector
  // never moves; no lock is needed.
  std::vector<Reply> replies(kReads);
  // Holds every thread until all have arrived, so that the reads really overlap. The count must
  // equal the number of threads: with fewer threads than that, all of them would wait for ever.
  std::latch start(kReads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kReads; ++i) {
    // `i` is captured by value because the loop goes on changing it; the rest is captured by
    // reference, which the joins below keep alive long enough.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      replies[static_cast<std::size_t>(i)] = call("GET", "/pelmora/originals/" + handle);
    });
  }
  for (std::thread& t : threads) t.join();
  // A multiset keeps duplicates. Two reads that were both told the same remaining count would
  // vanish in a plain set but make this comparison fail.
  std::multiset<std::int64_t> remaining;
  int refusals = 0;
  for (const Reply& reply : replies) {
    if (reply.status == 200) {
      const Json part = loads(reply.body);
      EXPECT_EQ(part.at("data_base64"), Json("aGVsbG8="));
      remaining.insert(part.at("remaining_calls").as_int());
    } else {
      EXPECT_EQ(reply.status, 429) << reply.body;
      EXPECT_EQ(code_of(reply), "retrieval_budget_exceeded");
      EXPECT_EQ(reply.headers.get("retry-after"), "1");
      ++refusals;
    }
  }
  // The counts 0 to 63, once each: the first read to be counted leaves 63 and the last one allowed
  // leaves 0.
  std::multiset<std::int64_t> expected;
  for (std::int64_t n = 0; n < 64; ++n) expected.insert(n);
  EXPECT_EQ(remaining, expected);
  EXPECT_EQ(refusals, kReads - 64);
  // The original still exists after its budget is spent, so a later read gets 429 and not 404.
  const Reply after = call("GET", "/pelmora/originals/" + handle);
  EXPECT_EQ(after.status, 429);
  EXPECT_EQ(after.headers.get("retry-after"), "1");
  EXPECT_EQ(after.headers.get("cache-control"), "no-store");
}

// Parallel stores against the tenant's byte quota: exactly as many as fit
// are kept, the others refused with the quota's 429.
TEST_P(OriginalsRoute, ParallelStoresKeepWithinTheQuotaConcurrent) {
  // Lowered so that a few small stores fill it: at 1,000 bytes each, ten reach 10,000 exactly.
  brindlecoast::service::durable::of(store()).tenant_object_limit = 10'000;
  // A store transaction after the write orders it before every later
  // transaction's read of the limit.
  set_policy({});
  constexpr int kStores = 24;
  std::vector<Reply> replies(kStores);
  std::latch start(kStores);
  std::vector<std::thread> threads;
  // Built once before the threads start and only read by them. Every store sends the same text, so
  // the test also shows that equal contents are kept and counted separately.
  const std::string body = store_body(R"("text":")" + std::string(1'000, 'q') + "\"");
  for (int i = 0; i < kStores; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      replies[static_cast<std::size_t>(i)] = call("POST", "/pelmora/originals", body);
    });
  }
  for (std::thread& t : threads) t.join();
  int kept = 0;
  for (const Reply& reply : replies) {
    if (reply.status == 201) {
      ++kept;
    } else {
      EXPECT_EQ(reply.status, 429) << reply.body;
      EXPECT_EQ(code_of(reply), "original_storage_quota_exceeded");
    }
  }
  // Ten stores reach the limit exactly and are allowed, while an eleventh would make 11,000. More
  // than ten would mean that two stores had both counted the same free space.
  EXPECT_EQ(kept, 10);
  // Compares the table with the answers: a refused store must leave no row behind, and an accepted
  // one must have its own.
  EXPECT_EQ(proxy_->rows("SELECT handle FROM pelmora_originals").size(), 10u);
}

TEST_P(OriginalsRoute, ExpandsStoredBodiesExactly) {
  const std::string body = "fn a() {\r\n  return \"\u00e9\";\n}\n";
  // The bodies are put straight into the store under the tenant "local", the one the test keys
  // belong to, so the test needs no earlier request that elides text.
  brindlecoast::service::durable::of(store()).store_elisions("local", {{"h_one", body}, {"h_two", "x"}});

  // Unknown and empty handles are left out without an error, the repeated one is answered once,
  // and the extra member "x" is ignored.
  const Reply reply = call("POST", "/pelmora/expand", R"({"handles":["zz","h_one","h_one","","h_two"],"x":1})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.headers.get("cache-control"), "no-store");
  EXPECT_EQ(reply.body, R"({"bodies":{"h_one":)" + dumps(Json(body)) + R"(,"h_two":"x"}})");
  EXPECT_EQ(call("POST", "/pelmora/expand", R"({"handles":["x"]})").body, R"({"bodies":{}})");
  // Texts no stored handle can be are answered as unknown.
  EXPECT_EQ(call("POST", "/pelmora/expand", R"({"handles":["\u0000h_one","\ud800","h_two\u0000"]})").body,
            R"({"bodies":{}})");
  // Bodies belong to the tenant, not to a key.
  EXPECT_EQ(loads(call("POST", "/pelmora/expand", R"({"handles":["h_two"]})", "other").body).at("bodies").at("h_two"),
            Json("x"));

  // Builds 257 handles that all read "h". The list is refused although it holds one distinct
  // handle, so its length is checked before repeats are dropped.
  std::string many = R"({"handles":[)";
  for (int i = 0; i < 257; ++i) many += std::string(i ? "," : "") + "\"h\"";
  many += "]}";
  for (const std::string bad : {std::string(R"({"handles":[]})"), std::string(R"({"handles":"h_one"})"),
                                std::string(R"({"handles":["h_one",5]})"), std::string(R"({"handles":[null]})"),
                                std::string(R"({"handles":[")") + std::string(25, 'h') + "\"]}",
                                std::string(R"({"other":[]})"), many}) {
    EXPECT_EQ(refused(422, "POST", "/pelmora/expand", bad), "handles_required") << bad.substr(0, 80);
  }
  // 24 characters is the longest handle, counted in characters.
  EXPECT_EQ(call("POST", "/pelmora/expand", R"({"handles":[")" + std::string(24, 'h') + "\"]}").status, 200);
  // Each escape is six characters in the request but one character of two UTF-8 bytes once
  // decoded. These 24 characters take 48 bytes and pass; the added "e" below makes 25 and is
  // refused.
  std::string wide;
  for (int i = 0; i < 24; ++i) wide += "\\u00e9";
  EXPECT_EQ(call("POST", "/pelmora/expand", R"({"handles":[")" + wide + "\"]}").status, 200);
  EXPECT_EQ(refused(422, "POST", "/pelmora/expand", R"({"handles":["e)" + wide + "\"]}"), "handles_required");
  // The padding is an ignored member, so only the size of the body can cause this refusal.
  EXPECT_EQ(refused(413, "POST", "/pelmora/expand", R"({"handles":["h"],"pad":")" + std::string(65'536, 'p') + "\"}"),
            "request_too_large");
  EXPECT_EQ(refused(400, "POST", "/pelmora/expand", "[]"), "invalid_json");
}

TEST_P(OriginalsRoute, CompressesOneText) {
  // Indented records: a table form wins.
  std::string rows = "[\n";
  // Eighty records with the same three names, widely indented, repeat enough for a shorter form to
  // beat the original text.
  for (int i = 0; i < 80; ++i) {
    rows += std::string(i ? ",\n" : "") + "  {\n    \"name\": \"entry " + std::to_string(i) +
            "\",\n    \"size\": 1.50,\n    \"path\": \"/usr/lib/x/" + std::to_string(i) + "\"\n  }";
  }
  rows += "\n]";
  const Reply reply = call("POST", "/pelmora/compress", R"({"text":)" + json_text(rows) + "}");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json answer = loads(reply.body);
  std::vector<std::string> members;
  // Collects the names as they come, so the comparison checks the order of the members as well as
  // their presence.
  for (const auto& [name, value] : answer.as_object()) members.push_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"text", "encoding", "decision", "input_tokens_estimate",
                                               "output_tokens_estimate"}));
  // A null encoding means the text was left unchanged. The test stops here in that case, since the
  // checks below only make sense for a rewritten text.
  ASSERT_TRUE(answer.at("encoding").is_string()) << reply.body;
  EXPECT_EQ(answer.at("decision").at("version"), Json("pelmora.router.v13"));
  EXPECT_EQ(answer.at("decision").at("selected"), answer.at("encoding"));
  namespace codec = brindlecoast::standalone::codec;
  // Both estimates are worked out again with the codec's own counter, over the text sent and the
  // text returned, so no fixed numbers need updating if the counter changes.
  EXPECT_EQ(answer.at("input_tokens_estimate"), Json(static_cast<std::int64_t>(codec::tokens(rows))));
  EXPECT_EQ(answer.at("output_tokens_estimate"),
            Json(static_cast<std::int64_t>(codec::tokens(answer.at("text").as_string()))));
  EXPECT_LT(answer.at("output_tokens_estimate").as_int(), answer.at("input_tokens_estimate").as_int());

  // Verbatim, or past the router's size limit: the text comes back as it was.
  const Json verbatim = expect(200, "POST", "/pelmora/compress", R"({"text":)" + json_text(rows) + R"(,"fidelity":"verbatim"})");
  // Uses the same rows that were just rewritten, so it must be the fidelity setting that leaves
  // them alone.
  EXPECT_EQ(verbatim.at("text"), Json(rows));
  EXPECT_EQ(verbatim.at("encoding"), Json());
  const std::string long_text(300'000, 'w');
  const Json unchanged = expect(200, "POST", "/pelmora/compress", R"({"text":")" + long_text + "\"}");
  EXPECT_EQ(unchanged.at("encoding"), Json());
  // At 300,000 bytes the text is past what the router works on but within what the route accepts,
  // so the answer is 200 with a reason and not a refusal.
  EXPECT_EQ(unchanged.at("decision").at("reason"), Json("size_limit"));

  // The text's size counts its UTF-8 bytes.
  const std::string widest = std::string(999'998, 'a') + "\\u00e9";
  // 999,998 letters and one two-byte character make exactly 1,000,000 bytes, the most accepted.
  // The next line adds one letter and is refused.
  EXPECT_EQ(call("POST", "/pelmora/compress", R"({"text":")" + widest + "\"}").status, 200);
  EXPECT_EQ(refused(400, "POST", "/pelmora/compress", R"({"text":"a)" + widest + "\"}"), "invalid_text");
  struct Case {
    std::string body;
    int status;
    std::string code;
  };
  // A missing, null or non-string text is invalid_text, while an unknown fidelity or a lone
  // surrogate is invalid_request. The last body is one byte over 1,048,576, and its 413 again
  // shows size checked before parsing.
  const std::vector<Case> cases = {
      {R"({"fidelity":"verbatim"})", 400, "invalid_text"},
      {R"({"text":null})", 400, "invalid_text"},
      {R"({"text":["a"]})", 400, "invalid_text"},
      {R"({"text":"a","fidelity":"lossy_code"})", 400, "invalid_request"},
      {R"({"text":"a","fidelity":5})", 400, "invalid_request"},
      {R"({"text":"a","fidelity":null})", 400, "invalid_request"},
      {R"({"text":"a\udc00"})", 400, "invalid_request"},
      {"null", 400, "invalid_json"},
      {std::string(1'048'577, ' '), 413, "request_too_large"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refused(c.status, "POST", "/pelmora/compress", c.body), c.code) << c.body.substr(0, 80);
  }
  // Every call left one record under the endpoint's name: the answered ones
  // settled with 200, the refused ones, whatever the client was told, 500.
  std::map<std::int64_t, std::size_t> settled;
  for (const auto& row : proxy_->rows("SELECT status FROM requests WHERE model = 'optimize'")) {
    // A null status is counted under -1, so a record that was never settled appears as an extra
    // entry and fails the comparison.
    ++settled[row.at(0).is_null() ? -1 : row.at(0).as_int()];
  }
  // The four are the table form, the verbatim text, the 300,000-byte text and the widest one. The
  // refused ones are the nine cases plus the text one byte too long. Any compress call added above
  // changes these counts.
  EXPECT_EQ(settled, (std::map<std::int64_t, std::size_t>{{200, 4}, {500, cases.size() + 1}}));
}

// Each test above runs once per database, so its expectations, exact bodies included, must hold on
// both.
INSTANTIATE_TEST_SUITE_P(Databases, OriginalsRoute, ::testing::Values(Backend::SqliteFile, Backend::Postgres),
                         test_support::backend_test_name);

class DurableOffRoute : public RoutesTest {
 protected:
  // Read by the base fixture to run the service without durable state. The originals helpers are
  // not inherited here, as no store could succeed.
  bool durable_state() const override { return false; }
};

TEST_P(DurableOffRoute, RefusesOriginalsAndExpandButCompresses) {
  EXPECT_EQ(refused(503, "POST", "/pelmora/originals", store_body(R"("text":"a")")), "durable_state_disabled");
  // Nothing is stored under this handle, yet the answer is 503 and not 404: a client learns that
  // the feature is off, not that its original is gone.
  const std::string handle = "pmo_" + std::string(43, 'A');
  EXPECT_EQ(refused(503, "GET", "/pelmora/originals/" + handle), "durable_state_disabled");
  EXPECT_EQ(refused(503, "DELETE", "/pelmora/originals/" + handle), "durable_state_disabled");
  EXPECT_EQ(refused(503, "POST", "/pelmora/expand", R"({"handles":["x"]})"), "durable_state_disabled");
  // Compressing keeps no original, so it must go on working when durable state is off.
  EXPECT_EQ(call("POST", "/pelmora/compress", R"({"text":"a"})").status, 200);
}

// One backend is enough, since the refusals under test come from the switch and not from a
// database.
INSTANTIATE_TEST_SUITE_P(Databases, DurableOffRoute, ::testing::Values(Backend::SqliteFile),
                         test_support::backend_test_name);

}  // namespace
