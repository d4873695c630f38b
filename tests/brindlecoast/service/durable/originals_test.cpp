// Sealed originals: saving, rationed reads in three modes, deleting, the
// order of refusals, tampering, and the budgets under parallel callers.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <mutex>
#include <thread>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/durable.hpp"
#include "durable_testing.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace brindlecoast::service::durable {
namespace {

using core::Json;
using core::JsonNumber;
using testing::kNow;

// Saves byte strings as sealed rows, reads them back by bytes, lines or JSON pointer, and checks
// what each read costs. A save returns a handle; a read needs that handle with the same tenant and
// owner, opens the seal and charges the row's `reads` and `read_bytes` counters. The tests share
// the fixture's store, clock and limits, so they change a limit or move the clock just before the
// calls it should affect. Some edit rows directly to show that altered columns are noticed. The
// last two put threads and then separate processes against the same budgets and quotas.
class OriginalsTest : public testing::DurableTest {
 protected:
  // The tenant is added only when the base set-up has left a database in `db_`; without one there
  // is nothing to add it to.
  void SetUp() override {
    testing::DurableTest::SetUp();
    if (db_) tenant("t");
  }

  // Returns just the handle and lets refusals through, so it can stand inside `EXPECT_DENIED`. The
  // lifetime is JSON so that tests can pass wrong types as well as wrong numbers.
  std::string save(const std::string& raw, const std::string& owner = "alice", const Json& ttl = 3600) {
    return durable().save_original("t", owner, raw, ttl).at("handle").as_string();
  }
  core::JsonObject read(const std::string& handle, const OriginalRead& how = {}, const std::string& owner = "alice") {
    return durable().read_original("t", owner, Json(handle), how);
  }
  // A null `end` leaves the choice of the end to the store, which applies the default window of
  // the mode.
  static OriginalRead mode(const char* name, Json start = 0, Json end = Json()) {
    OriginalRead how;
    how.mode = name;
    how.start = std::move(start);
    how.end = std::move(end);
    return how;
  }
  static OriginalRead pointer(Json value) {
    OriginalRead how;
    how.mode = "json_pointer";
    how.pointer = std::move(value);
    return how;
  }
  std::string bytes_of(const core::JsonObject& result) {
    return *core::base64_decode(result.at("data_base64").as_string());
  }
  // `n` live originals of `size` bytes (by their `size` column), or expired
  // ones, inserted as the login role; their ciphertext opens nowhere.
  void fill(const std::string& tenant, int n, std::int64_t size, double expires) {
    // One transaction holds all the inserts. The expiry is part of each handle, so live and
    // expired batches for one tenant do not collide; two batches with the same tenant and expiry
    // would. The `size` column is set apart from the one-byte ciphertext, which lets a test use up
    // a byte quota without storing that much.
    admin().tx([&](sql::Connection& c) {
      for (int i = 0; i < n; ++i) {
        c.execute(
            "INSERT INTO pelmora_originals (handle, tenant, principal, ciphertext, size, sha256, expires, reads, "
            "read_bytes) VALUES (:h, :t, 'filler', :c, :s, 'x', :e, 0, 0)",
            {{"h", tenant + "-fill-" + std::to_string(i) + "-" + std::to_string(expires)},
             {"t", tenant},
             {"c", sql::Bytes{"x"}},
             {"s", size},
             {"e", expires}});
      }
    });
  }
};

TEST_P(OriginalsTest, SaveKeepsTheBytesSealedAndAReadGivesThemBack) {
  // The explicit length keeps the leading NUL, which would otherwise end the string. The literal
  // has 13 written bytes, so a length of 14 also takes in its closing NUL; with the five bytes of
  // the second part `raw` is 19 bytes long.
  const std::string raw = std::string("\x00\xff\xfe binary \r\n", 14) + "caf\xc3\xa9";
  const core::JsonObject record = durable().save_original("t", "alice", raw);
  const std::string handle = record.at("handle").as_string();
  EXPECT_TRUE(is_handle(handle)) << handle;
  // Four characters of prefix and 43 after it; the malformed handles in a later test are cut or
  // extended from this length.
  EXPECT_EQ(handle.size(), 47u);
  EXPECT_TRUE(Json(record).identical(Json::object({{"handle", Json(handle)},
                                                   {"sha256", Json(core::sha256_hex(raw))},
                                                   {"bytes", Json(raw.size())},
                                                   {"expires_at", Json(kNow + 3600)},
                                                   {"contract", "byte_exact"},
                                                   {"retrieval", Json("/pelmora/originals/" + handle)}})));
  // Two saves of the same bytes: two handles.
  EXPECT_NE(save(raw), handle);

  // The row is read before the first retrieval, so both counters must still be zero.
  const sql::Row row = rows("SELECT tenant, principal, size, sha256, expires, reads, read_bytes, "
                            "length(ciphertext) FROM pelmora_originals WHERE handle = :h",
                            {{"h", handle}})
                           .at(0);
  EXPECT_EQ(row.at(0).as_text(), "t");
  EXPECT_EQ(row.at(1).as_text(), "alice");
  EXPECT_EQ(row.at(2).as_int(), static_cast<std::int64_t>(raw.size()));
  EXPECT_EQ(row.at(3).as_text(), core::sha256_hex(raw));
  EXPECT_EQ(row.at(4).as_double(), kNow + 3600);
  EXPECT_EQ(row.at(5).as_int(), 0);
  EXPECT_EQ(row.at(6).as_int(), 0);
  // The sealed form is 28 bytes longer than the content, here 19 + 28 = 47, while `size` holds the
  // length of the content alone.
  EXPECT_EQ(row.at(7).as_int(), static_cast<std::int64_t>(raw.size()) + 28);

  // A read without options takes bytes mode from 0. All 19 bytes fit in one window, so
  // `next_start` is null, and one of the 64 calls is gone, which leaves 63.
  const core::JsonObject whole = read(handle);
  EXPECT_TRUE(Json(whole).identical(Json::object({{"handle", Json(handle)},
                                                  {"sha256", Json(core::sha256_hex(raw))},
                                                  {"original_bytes", Json(raw.size())},
                                                  {"mode", "bytes"},
                                                  {"start", 0},
                                                  {"end", Json(raw.size())},
                                                  {"data_base64", Json(core::base64_encode(raw))},
                                                  {"next_start", Json()},
                                                  {"contract", "byte_exact"},
                                                  {"returned_bytes", Json(raw.size())},
                                                  {"remaining_calls", 63}})));
  // The row carries the charge for that read: one call and as many bytes as were returned.
  EXPECT_EQ(rows("SELECT reads, read_bytes FROM pelmora_originals WHERE handle = :h", {{"h", handle}}).at(0).values(),
            (std::vector<sql::Value>{1, static_cast<std::int64_t>(raw.size())}));
}

// Several cases break two rules at once, and the expected code shows which check runs first: size,
// then lifetime, then storage key.
TEST_P(OriginalsTest, SaveRefusesInOrderAndLeavesNoTrace) {
  tenant("plain", Json::object());
  tenant("off");
  admin().update_policy("off", testing::all_flags(), false);
  durable().object_limit = 10;
  // These expired rows are the witness for the snapshots below: a purge made before a refusal
  // would show up as a difference.
  fill("t", 2, 1, kNow);  // expired: a refused save must not even purge them
  // A second store opened without a storage key, for the two cases that concern the key.
  std::unique_ptr<storage::Store> keyless = open_store(false);
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string code;
    int status;
  };
  const std::vector<Case> cases = {
      {"one byte too many, before the lifetime", [&] { durable().save_original("t", "a", std::string(11, 'x'), 0); },
       "original_size_exceeded", 413},
      {"lifetime 0", [&] { save("x", "a", 0); }, "invalid_ttl", 400},
      {"lifetime 86,401", [&] { save("x", "a", 86401); }, "invalid_ttl", 400},
      {"lifetime 3600.5", [&] { save("x", "a", Json(JsonNumber{"3600.5"})); }, "invalid_ttl", 400},
      {"lifetime 3600.0", [&] { save("x", "a", 3600.0); }, "invalid_ttl", 400},
      {"lifetime true", [&] { save("x", "a", true); }, "invalid_ttl", 400},
      {"lifetime as text", [&] { save("x", "a", "3600"); }, "invalid_ttl", 400},
      {"lifetime null", [&] { save("x", "a", Json()); }, "invalid_ttl", 400},
      {"lifetime checked before the key", [&] { durable::of(*keyless).save_original("t", "a", "x", 0); }, "invalid_ttl",
       400},
      {"no storage key", [&] { durable::of(*keyless).save_original("t", "a", "x"); },
       "encrypted_storage_not_configured", 503},
      {"unknown tenant", [&] { durable().save_original("nobody", "a", "x"); }, "tenant_inactive", 403},
      {"disabled tenant", [&] { durable().save_original("off", "a", "x"); }, "tenant_inactive", 403},
      {"flag absent", [&] { durable().save_original("plain", "a", "x"); }, "recovery_disabled", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The snapshot is taken anew for each case, so a stray write is blamed on the case that made
    // it.
    const auto before = snapshot();
    EXPECT_DENIED(c.call(), c.code, c.status);
    EXPECT_EQ(snapshot(), before);
  }
  // An owner of 65 characters raises `InvalidValue` rather than a refusal with a code and status,
  // so it stands outside the table.
  EXPECT_THROW(save("x", std::string(65, 'o')), core::InvalidValue);

  // The bounds themselves pass; so does exactly the largest size.
  save("x", "a", 1);
  save("x", "a", 86400);
  save(std::string(10, 'x'));
  // Three accepted saves leave three live rows, and the two expired rows that survived the
  // refusals have now been purged.
  EXPECT_EQ(count("pelmora_originals", "tenant = 't' AND expires > :now", {{"now", kNow}}), 3);
  EXPECT_EQ(count("pelmora_originals", "tenant = 't' AND expires <= :now", {{"now", kNow}}), 0);
}

// Two limits are tested apart: 1,000 rows for a tenant, and the bytes in `tenant_object_limit`.
// The first half fills up rows of size 0 so that only the row count can refuse; the second half
// uses few rows and many bytes.
TEST_P(OriginalsTest, TenantQuotasCountLiveOriginalsOnly) {
  durable().tenant_object_limit = 1000;
  fill("t", 999, 0, kNow + 100);
  // Five rows of 500 bytes would pass the 1,000-byte limit on their own, so the next save succeeds
  // only if they do not count.
  fill("t", 5, 500, kNow);  // expired, purged by the next save
  // A full neighbour: its 1,000 rows must not weigh on tenant `t`.
  fill("other", 1000, 1, kNow + 100);
  save("x");
  // The tenant has 999 + 1 = 1,000 live rows but just one byte stored, so this refusal comes from
  // the row count.
  EXPECT_DENIED(save("y"), "original_storage_quota_exceeded", 429);
  EXPECT_EQ(count("pelmora_originals", "tenant = 't'"), 1000);

  exec("DELETE FROM pelmora_originals WHERE tenant = 't'");
  fill("t", 1, 400, kNow + 100);
  // 400 + 599 leaves one byte free under the limit of 1,000.
  save(std::string(599, 'b'));
  // Exactly the byte limit is stored; one byte more is refused, and the
  // refusal undoes the purge it made.
  fill("t", 1, 1, kNow - 1);
  // 999 + 2 = 1,001 passes the limit by one. The expired row must still be there afterwards, since
  // the purge belongs to the same transaction as the refused save.
  EXPECT_DENIED(save(std::string(2, 'b')), "original_storage_quota_exceeded", 429);
  EXPECT_EQ(count("pelmora_originals", "tenant = 't' AND expires <= :now", {{"now", kNow}}), 1);
  exec("DELETE FROM pelmora_originals WHERE tenant = 't' AND size = 599");
  // 400 + 600 meets the limit exactly. The sum below has no expiry filter, so 1,000 also shows
  // that the expired byte was purged this time.
  save(std::string(600, 'b'));
  EXPECT_EQ(rows("SELECT SUM(size) FROM pelmora_originals WHERE tenant = 't'").at(0).at(0).as_int(), 1000);
}

TEST_P(OriginalsTest, OnlyTheOwnerFindsALiveOriginal) {
  tenant("u");
  const std::string handle = save("kept", "alice", 10);
  std::string other_prefix = handle;
  // Changes one character inside the prefix and keeps the length, so the prefix alone makes the
  // handle malformed.
  other_prefix[1] = 'x';
  const std::vector<std::pair<std::string, Json>> malformed = {
      {"42 characters", Json(handle.substr(0, 46))},
      {"44 characters", Json(handle + "A")},
      {"a plus", Json(handle.substr(0, 46) + "+")},
      {"a slash", Json(handle.substr(0, 46) + "/")},
      {"another prefix", Json(other_prefix)},
      {"a number", Json(5)},
      {"null", Json()},
  };
  // A malformed handle gets the same answer as an unknown one, for reading and deleting alike, so
  // the caller does not learn which it was.
  for (const auto& [name, value] : malformed) {
    SCOPED_TRACE(name);
    EXPECT_DENIED(durable().read_original("t", "alice", value), "original_not_found", 404);
    EXPECT_DENIED(durable().delete_original("t", "alice", value), "original_not_found", 404);
  }
  EXPECT_DENIED(read(handle, {}, "bob"), "original_not_found", 404);
  EXPECT_DENIED(durable().delete_original("t", "bob", Json(handle)), "original_not_found", 404);
  // Tenant `u` allows recovery and the owner has the same name, so the tenant alone makes the
  // difference here.
  EXPECT_DENIED(durable().read_original("u", "alice", Json(handle)), "original_not_found", 404);
  // Another tenant's policy is checked before any lookup.
  tenant("plain", Json::object());
  // The handle is malformed as well, yet the policy refusal wins.
  EXPECT_DENIED(durable().read_original("plain", "alice", Json("malformed")), "recovery_disabled", 403);

  clock_.set_wall(kNow + 9);
  EXPECT_EQ(read(handle).at("returned_bytes"), Json(4));
  clock_.set_wall(kNow + 10);  // expiry equal to now: gone
  EXPECT_DENIED(read(handle), "original_not_found", 404);
  // Turning the clock back makes the row live again. The delete then succeeds, which shows that
  // the refused read had not removed the expired row.
  clock_.set_wall(kNow);
  EXPECT_TRUE(durable().delete_original("t", "alice", Json(handle)));
  EXPECT_DENIED(read(handle), "original_not_found", 404);
  EXPECT_DENIED(durable().delete_original("t", "alice", Json(handle)), "original_not_found", 404);
  EXPECT_EQ(count("pelmora_originals"), 0);
}

// With a window of 8 bytes a null end becomes the smaller of start + 8 and the size: from 0 it is
// 8, from 16 it is 20 and not 24.
TEST_P(OriginalsTest, ByteReadsWithinTheirWindow) {
  durable().range_limit = 8;
  const std::string raw = "0123456789abcdefghij";  // 20 bytes
  const std::string handle = save(raw);
  struct Case {
    Json start, end;
    std::string data;
    Json next;
  };
  // `next_start` is the end of the piece, or null once the end reaches the size. An empty piece at
  // 2 therefore gives 2 again, while one at 20 gives null; a start equal to the size is allowed.
  const std::vector<Case> cases = {
      {0, Json(), "01234567", 8},
      {16, Json(), "ghij", Json()},
      {20, Json(), "", Json()},
      {3, 11, "3456789a", 11},
      {2, 2, "", 2},
      {12, 20, "cdefghij", Json()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(core::dumps(c.start) + ".." + core::dumps(c.end));
    const core::JsonObject result = read(handle, mode("bytes", c.start, c.end));
    EXPECT_EQ(bytes_of(result), c.data);
    EXPECT_EQ(result.at("next_start"), c.next);
    EXPECT_EQ(result.at("returned_bytes"), Json(c.data.size()));
  }
  // The bounds are checked before the window. 0..21 is also longer than 8 bytes but ends past the
  // size of 20, so it is an invalid end; 0..9 lies within the original and fails on length alone.
  const std::vector<std::tuple<Json, Json, std::string, int>> refused = {
      {0, 9, "retrieval_range_exceeded", 413},
      {5, 4, "invalid_end", 400},
      {21, Json(), "invalid_start", 400},
      {-1, Json(), "invalid_start", 400},
      {true, Json(), "invalid_start", 400},
      {0, 21, "invalid_end", 400},
      {0, Json(JsonNumber{"4.0"}), "invalid_end", 400},
      {"0", Json(), "invalid_start", 400},
  };
  for (const auto& [start, end, code, status] : refused) {
    SCOPED_TRACE(core::dumps(start) + ".." + core::dumps(end));
    EXPECT_DENIED(read(handle, mode("bytes", start, end)), code, status);
  }
  // Refused reads count nothing.
  EXPECT_EQ(rows("SELECT reads FROM pelmora_originals").at(0).at(0).as_int(), static_cast<std::int64_t>(cases.size()));

  // An empty original: one read of nothing.
  const core::JsonObject empty = read(save(""));
  EXPECT_EQ(empty.at("end"), Json(0));
  EXPECT_EQ(empty.at("data_base64"), Json(""));
  EXPECT_EQ(empty.at("next_start"), Json());
  EXPECT_EQ(empty.at("remaining_calls"), Json(63));
}

TEST_P(OriginalsTest, TheWholeOriginalReadsBackWithinTheBudget) {
  // The default limits scaled down a hundredfold: 62 reads, the last short.
  durable().object_limit = 400'000;
  durable().range_limit = 6'554;
  std::string raw;
  // The text mixes three-byte characters with CR LF, and neither the pieces nor the final `resize`
  // respect their borders. Bytes mode must not care where it cuts.
  for (int i = 0; raw.size() < 400'000; ++i) raw += "line " + std::to_string(i) + " \xe2\x80\xa8\r\n";
  raw.resize(400'000);
  const std::string handle = save(raw);
  std::string back;
  Json start = 0;
  int reads = 0;
  // Each piece names the start of the next, and null ends the loop. A reader needs no knowledge of
  // the window size.
  while (!start.is_null()) {
    const core::JsonObject piece = read(handle, mode("bytes", start));
    back += bytes_of(piece);
    start = piece.at("next_start");
    ++reads;
    EXPECT_EQ(piece.at("remaining_calls"), Json(64 - reads));
  }
  // 61 full pieces make 61 * 6,554 = 399,794 bytes, and the 62nd brings the last 206.
  EXPECT_EQ(reads, 62);
  EXPECT_EQ(back, raw);
  // The bytes read now equal `object_limit`, which is also the byte budget of one original. Two of
  // the 64 calls are left, yet even an empty read is refused below.
  EXPECT_EQ(rows("SELECT read_bytes FROM pelmora_originals").at(0).at(0).as_int(), 400'000);
  // The byte budget is spent before the read budget.
  EXPECT_DENIED(read(handle, mode("bytes", 0, 0)), "retrieval_budget_exceeded", 429);
}

TEST_P(OriginalsTest, TheReadBudgetAndTheByteBudgetOfOneOriginal) {
  const std::string handle = save("abcdef");
  // 63 reads here and one more below use up the 64 calls, with one byte returned by each.
  for (int i = 0; i < 63; ++i) read(handle, mode("bytes", 0, 1));
  EXPECT_EQ(read(handle, mode("bytes", 0, 1)).at("remaining_calls"), Json(0));
  // Spent: refused before the mode is even looked at.
  EXPECT_DENIED(read(handle, mode("chars")), "retrieval_budget_exceeded", 429);
  EXPECT_DENIED(read(handle), "retrieval_budget_exceeded", 429);

  // Lowered after the first part, because the same limit serves as the byte budget for reads.
  durable().object_limit = 10;
  const std::string small = save("0123456789");
  read(small, mode("bytes", 0, 6));
  // Six returned, ten allowed: five more would pass the budget.
  EXPECT_DENIED(read(small, mode("bytes", 0, 5)), "retrieval_range_exceeded", 413);
  // The refused read charged nothing, so 10 - 6 = 4 bytes are still available, just enough for the
  // rest.
  EXPECT_EQ(bytes_of(read(small, mode("bytes", 6))), "6789");
  // With the budget at zero the code changes: a read that is too long for what is left is a range
  // error, one with nothing left is a budget error.
  EXPECT_DENIED(read(small, mode("bytes", 0, 0)), "retrieval_budget_exceeded", 429);
}

TEST_P(OriginalsTest, LineReadsSplitAtEveryTerminator) {
  struct Case {
    std::string name;
    std::string raw;
    std::vector<std::string> lines;
  };
  // The lines expected keep their terminators, so joining them gives the original back. Some
  // literals are split because a hex escape would take a following digit as part of itself.
  const std::vector<Case> cases = {
      {"CR LF is one terminator", "a\r\nb", {"a\r\n", "b"}},
      {"a final terminator adds no line", "a\n", {"a\n"}},
      {"CR CR LF", "a\r\r\nb", {"a\r", "\r\n", "b"}},
      {"LF CR", "a\n\rb", {"a\n", "\r", "b"}},
      {"VT FF and the separators", "1\x0b" "2\x0c" "3\x1c" "4\x1d" "5\x1e" "6", {"1\x0b", "2\x0c", "3\x1c", "4\x1d", "5\x1e", "6"}},
      {"NEL LS PS", "x\xc2\x85y\xe2\x80\xa8z\xe2\x80\xa9", {"x\xc2\x85", "y\xe2\x80\xa8", "z\xe2\x80\xa9"}},
      {"no other space", "tab\there\x1f no", {"tab\there\x1f no"}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string handle = save(c.raw);
    const core::JsonObject all = read(handle, mode("lines"));
    EXPECT_EQ(all.at("total_lines"), Json(c.lines.size()));
    EXPECT_EQ(all.at("text"), Json(c.raw));
    EXPECT_EQ(all.at("next_start"), Json());
    EXPECT_EQ(all.at("contract"), Json("byte_exact_utf8_range"));
    // Reads each line alone as the half-open range i..i+1. The last one reports null as its next
    // start, the others i + 1. The empty original has no lines, and the loop does not run.
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      const core::JsonObject one = read(handle, mode("lines", i, i + 1));
      EXPECT_EQ(one.at("text"), Json(c.lines[i])) << i;
      EXPECT_EQ(one.at("returned_bytes"), Json(c.lines[i].size())) << i;
      EXPECT_EQ(one.at("next_start"), i + 1 < c.lines.size() ? Json(i + 1) : Json()) << i;
    }
  }

  // A bytes read may end inside CR LF; a lines read never does.
  const std::string crlf = save("a\r\nb");
  // The same four bytes cut in the middle of the terminator: bytes mode gives `a\r` and then
  // `\nb`, where lines mode sees two lines.
  EXPECT_EQ(bytes_of(read(crlf, mode("bytes", 0, 2))), "a\r");
  EXPECT_EQ(bytes_of(read(crlf, mode("bytes", 2))), "\nb");
  // There are two lines, so a start of 3 lies past the end.
  EXPECT_DENIED(read(crlf, mode("lines", 3)), "invalid_start", 400);
  EXPECT_DENIED(read(crlf, mode("lines", 1, 0)), "invalid_end", 400);

  // Not UTF-8, or an encoded surrogate: refused after the checks before it.
  for (const std::string& bad : {std::string("ok\n\xff"), std::string("\xed\xa0\x80\n"), std::string("\xc0\xaf")}) {
    // Each bad text is saved without complaint, since a save takes any bytes; the refusal comes
    // when lines mode needs to decode them.
    EXPECT_DENIED(read(save(bad), mode("lines")), "original_not_utf8", 422);
  }

  // The default window of 100 lines, too long for one read.
  durable().range_limit = 1000;
  std::string many;
  for (int i = 0; i < 150; ++i) many += std::string(19, 'x') + "\n";  // 20 bytes a line
  const std::string window = save(many);
  // 100 lines of 20 bytes make 2,000 bytes against a limit of 1,000. Lines mode refuses here,
  // whereas bytes mode shortens its default window to fit.
  EXPECT_DENIED(read(window, mode("lines")), "retrieval_range_exceeded", 413);
  const core::JsonObject fifty = read(window, mode("lines", 0, 50));
  // 50 lines come to exactly 1,000 bytes, which still passes.
  EXPECT_EQ(fifty.at("returned_bytes"), Json(1000));
  EXPECT_EQ(fifty.at("next_start"), Json(50));
  EXPECT_EQ(read(window, mode("lines", 100, 150)).at("next_start"), Json());
}

TEST_P(OriginalsTest, JsonPointersSelectValuesAsTheWireWritesThem) {
  const std::string document =
      R"({"a/b":1,"a~b":2,"~1":3,"":4,"list":[10,{"x":2.50},1e3],"text":"caf\u00e9 \u20ac","n":null})";
  const std::string handle = save(document);
  const std::vector<std::pair<std::string, std::string>> found = {
      {"", R"({"a/b":1,"a~b":2,"~1":3,"":4,"list":[10,{"x":2.50},1e3],"text":"café €","n":null})"},
      {"/a~1b", "1"},
      {"/a~0b", "2"},
      {"/~01", "3"},
      {"/", "4"},
      {"/list/0", "10"},
      {"/list/1", R"({"x":2.50})"},
      {"/list/1/x", "2.50"},
      {"/list/2", "1e3"},
      {"/text", "\"café €\""},
      {"/n", "null"},
  };
  for (const auto& [path, json] : found) {
    SCOPED_TRACE(path);
    const core::JsonObject result = read(handle, pointer(path));
    EXPECT_EQ(result.at("json"), Json(json));
    EXPECT_EQ(result.at("pointer"), Json(path));
    EXPECT_EQ(result.at("contract"), Json("json_value_preserving"));
    // Counts UTF-8 bytes and not characters: `"café €"` with its quotes has 8 characters and 11
    // bytes.
    EXPECT_EQ(result.at("returned_bytes"), Json(json.size()));
  }

  // The slash and 2,047 letters make 2,048 characters, the longest path accepted. `wide_path` has
  // as many characters but 4,095 bytes, so the two together show that characters are counted.
  const std::string long_path = "/" + std::string(2047, 'k');
  const std::string wide_path = "/" + [] {
    std::string out;
    for (int i = 0; i < 2047; ++i) out += "\xc3\xa9";
    return out;
  }();
  // Two kinds of refusal: 400 for a value that is no pointer by its form or length, 422 for a
  // pointer that leads nowhere in this document. The index 10^20 does not fit in 64 bits and must
  // be refused, not wrapped round to a small one.
  const std::vector<std::tuple<std::string, Json, std::string, int>> refused = {
      {"escape ~2", "/x~2", "json_pointer_unavailable", 422},
      {"bare tilde", "/a~", "json_pointer_unavailable", 422},
      {"leading zero", "/list/01", "json_pointer_unavailable", 422},
      {"dash", "/list/-", "json_pointer_unavailable", 422},
      {"past the end", "/list/3", "json_pointer_unavailable", 422},
      {"10^20", "/list/100000000000000000000", "json_pointer_unavailable", 422},
      {"signed index", "/list/+1", "json_pointer_unavailable", 422},
      {"into a string", "/text/0", "json_pointer_unavailable", 422},
      {"into a number", "/a~1b/x", "json_pointer_unavailable", 422},
      {"missing member", "/nothing", "json_pointer_unavailable", 422},
      {"2,048 characters pass the syntax check", long_path, "json_pointer_unavailable", 422},
      {"2,048 two-byte characters", wide_path, "json_pointer_unavailable", 422},
      {"2,049 characters", long_path + "k", "invalid_json_pointer", 400},
      {"no leading slash", "a", "invalid_json_pointer", 400},
      {"dash alone", "-", "invalid_json_pointer", 400},
      {"digits alone", "01", "invalid_json_pointer", 400},
      {"not a text", 5, "invalid_json_pointer", 400},
      {"null", Json(), "invalid_json_pointer", 400},
  };
  for (const auto& [name, path, code, status] : refused) {
    SCOPED_TRACE(name);
    EXPECT_DENIED(read(handle, pointer(path)), code, status);
  }

  // Nesting this deep must end in a refusal; a parser that recursed without a bound could run out
  // of stack and end the test program.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const std::vector<std::pair<std::string, std::string>> unreadable = {
      {"a repeated member", R"({"a":1,"a":2})"},
      {"not UTF-8", "{\"a\":\"\xff\"}"},
      {"an encoded surrogate", "{\"a\":\"\xed\xa0\x80\"}"},
      {"NaN", R"({"a":NaN})"},
      {"nested 100,000 deep", deep},
      {"a byte-order mark", "\xef\xbb\xbf{}"},
      {"not JSON", "{"},
  };
  for (const auto& [name, raw] : unreadable) {
    SCOPED_TRACE(name);
    // Even the empty pointer, which selects the whole document, is refused, so the fault lies in
    // the document and not in the path.
    EXPECT_DENIED(read(save(raw), pointer("")), "json_pointer_unavailable", 422);
  }
  // A lone surrogate escape reads, but has no UTF-8 to return; the rest of
  // the document does.
  const std::string lone = save(R"({"bad":"\ud800","good":"\ud83d\ude00"})");
  EXPECT_DENIED(read(lone, pointer("/bad")), "json_pointer_unavailable", 422);
  // The escaped pair is joined into one character and written as its four UTF-8 bytes.
  EXPECT_EQ(read(lone, pointer("/good")).at("json"), Json("\"\xf0\x9f\x98\x80\""));

  // The limit applies to the selected value and not to the document: `/list` is written in 19
  // bytes and is refused, `/list/2` in 3 and is returned.
  durable().range_limit = 8;
  EXPECT_DENIED(read(handle, pointer("/list")), "retrieval_range_exceeded", 413);
  EXPECT_EQ(read(handle, pointer("/list/2")).at("json"), Json("1e3"));
}

TEST_P(OriginalsTest, AnUnknownModeIsRefusedOnlyAfterTheSealOpens) {
  const std::string handle = save("{}");
  for (const Json& bad : {Json("chars"), Json("BYTES"), Json(1), Json()}) {
    EXPECT_DENIED(read(handle, OriginalRead{bad}), "invalid_retrieval_mode", 400);
  }
  // The four refused modes cost no call, so this is the first one charged.
  EXPECT_EQ(read(handle).at("remaining_calls"), Json(63));
  // The checksum is part of the associated data, so changing the column keeps the seal from
  // opening. The bad mode below then goes unnoticed, and the answer is 503 instead of 400.
  exec("UPDATE pelmora_originals SET sha256 = :s", {{"s", core::sha256_hex("other")}});
  EXPECT_DENIED(read(handle, OriginalRead{"chars"}), "stored_content_unavailable", 503);
}

// The seal is bound to tenant, owner, handle, checksum and expiry through the associated data.
// Each case changes a column or the ciphertext in the database and names the owner who then reads
// handle `a`.
TEST_P(OriginalsTest, TamperedRowsNeverOpen) {
  struct Case {
    std::string name;
    std::function<void(const std::string& a, const std::string& b)> change;
    std::string reader;  // owner that reads handle a
    std::string code;
    int status;
  };
  // The parameters are copied because the handle is added to them. The assignment text goes into
  // the statement as it is, and the values go in as parameters.
  const auto set = [&](const std::string& handle, const std::string& assignment, const sql::Params& params) {
    sql::Params all = params;
    all.set("h", handle);
    exec("UPDATE pelmora_originals SET " + assignment + " WHERE handle = :h", all);
  };
  const std::vector<Case> cases = {
      {"another owner reads as the new owner",
       [&](const std::string& a, const std::string&) { set(a, "principal = 'mallory'", {}); }, "mallory",
       "stored_content_unavailable", 503},
      {"the old owner no longer finds it",
       [&](const std::string& a, const std::string&) { set(a, "principal = 'mallory'", {}); }, "alice",
       "original_not_found", 404},
      {"another checksum",
       [&](const std::string& a, const std::string&) { set(a, "sha256 = :s", {{"s", core::sha256_hex("x")}}); },
       "alice", "stored_content_unavailable", 503},
      {"expiry one ulp later",
       [&](const std::string& a, const std::string&) {
         set(a, "expires = :e", {{"e", std::nextafter(kNow + 3600, 1e300)}});
       },
       "alice", "stored_content_unavailable", 503},
      {"expiry one ulp earlier",
       [&](const std::string& a, const std::string&) {
         set(a, "expires = :e", {{"e", std::nextafter(kNow + 3600, 0.0)}});
       },
       "alice", "stored_content_unavailable", 503},
      {"the ciphertext of another row",
       [&](const std::string& a, const std::string& b) {
         set(a, "ciphertext = :c",
             {{"c", rows("SELECT ciphertext FROM pelmora_originals WHERE handle = :h", {{"h", b}}).at(0).at(0)}});
       },
       "alice", "stored_content_unavailable", 503},
      {"a flipped byte",
       [&](const std::string& a, const std::string&) {
         std::string sealed =
             rows("SELECT ciphertext FROM pelmora_originals WHERE handle = :h", {{"h", a}}).at(0).at(0).as_bytes();
         // Flips a single bit. The text has 12 bytes and its sealed form 40, so index 14 exists.
         sealed[14] = static_cast<char>(sealed[14] ^ 1);
         set(a, "ciphertext = :c", {{"c", sql::Bytes{sealed}}});
       },
       "alice", "stored_content_unavailable", 503},
      {"a seal that opens but does not match the checksum",
       [&](const std::string& a, const std::string&) {
         // Seals other content under associated data built from the row's own columns, so the seal
         // itself opens. Only the comparison of the content with the stored checksum can refuse
         // this row.
         const sql::Row row = rows("SELECT sha256, expires FROM pelmora_originals WHERE handle = :h", {{"h", a}}).at(0);
         const std::string aad = associated_data(ORIGINAL_TAG, {"t", "alice", a, row.at(0).as_text(),
                                                                row.at(1).as_double()});
         set(a, "ciphertext = :c", {{"c", sql::Bytes{durable()._seal("forged", aad)}}});
       },
       "alice", "stored_content_unavailable", 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM pelmora_originals");
    const std::string a = save("the original");
    // Equal content makes the swapped ciphertext case strict: `b` differs from `a` in its handle,
    // and that is enough to keep its seal from opening under `a`.
    const std::string b = save("the original");  // same bytes, same checksum
    c.change(a, b);
    EXPECT_DENIED(read(a, {}, c.reader), c.code, c.status);
    // Must come before the read of `b`, which raises that row's count. A failed opening charges
    // nothing.
    EXPECT_EQ(count("pelmora_originals", "reads > 0"), 0);
    EXPECT_EQ(bytes_of(read(b)), "the original");
  }
}

// Eight threads make 12 attempts each, 96 in all, on two originals. One runs into the limit of 64
// calls, the other into the limit of bytes.
TEST_P(OriginalsTest, ParallelReadersNeverPassTheBudgetsConcurrent) {
  constexpr int kThreads = 8;
  const std::string handle = save(std::string(100, 'r'));
  // Set before the threads start and not changed while they run. It gives each original a byte
  // budget of 1,000.
  durable().object_limit = 1000;
  const std::string bytes = save(std::string(100, 'b'));
  std::mutex mutex;
  std::vector<std::int64_t> remaining;
  int served_bytes = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 12; ++i) {
        try {
          const core::JsonObject result = read(handle, mode("bytes", 0, 1));
          // The lock guards the test's own vector and is taken after the read returns, so the
          // reads themselves can overlap.
          std::lock_guard lock(mutex);
          remaining.push_back(result.at("remaining_calls").as_int());
        } catch (const storage::Denied& denied) {
          EXPECT_EQ(denied.code(), "retrieval_budget_exceeded");
        }
        try {
          const core::JsonObject result = read(bytes, mode("bytes", 0, 30));
          std::lock_guard lock(mutex);
          served_bytes += static_cast<int>(result.at("returned_bytes").as_int());
        } catch (const storage::Denied& denied) {
          // After 33 reads 990 bytes are spent; 30 more would make 1,020, so the request is too
          // long for the 10 left.
          EXPECT_TRUE(denied.code() == "retrieval_range_exceeded" || denied.code() == "retrieval_budget_exceeded")
              << denied.code();
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::sort(remaining.begin(), remaining.end());
  std::vector<std::int64_t> expected(64);
  for (int i = 0; i < 64; ++i) expected[static_cast<std::size_t>(i)] = i;
  // Each count from 0 to 63 appears exactly once. A lost update would show up as a repeated value
  // or as more than 64 entries.
  EXPECT_EQ(remaining, expected);
  // 33 * 30 = 990 is the largest multiple of 30 within 1,000; the row's own counter below must
  // agree with what the readers received.
  EXPECT_EQ(served_bytes, 990);
  EXPECT_EQ(rows("SELECT read_bytes FROM pelmora_originals WHERE handle = :h", {{"h", bytes}}).at(0).at(0).as_int(),
            990);
}

TEST_P(OriginalsTest, ParallelSavesOfSeveralProcessesKeepTheTenantQuotas) {
  if (memory()) GTEST_SKIP() << "one process per in-memory database";
  constexpr int kProcesses = 4;
  tenant("rows");
  tenant("bytes");
  // Leaves room for 20 rows under the limit of 1,000. The expiry lies so far ahead that these rows
  // stay live by any present-day clock.
  fill("rows", 1000 - 20, 1, 1e12);
  test_support::ScratchDir dir("pelmora-originals-");
  const std::string go = (dir / "go").string();
  const std::string worker = test_support::built_executable("tests/pelmora_durable_worker");
  std::vector<std::vector<std::string>> commands;
  // The commands alternate between the two tenants, `rows` at even positions and `bytes` at odd
  // ones; the sums below rely on that order.
  for (int p = 0; p < kProcesses; ++p) {
    commands.push_back({worker, "save", db_->url(), "rows", "10", "1", "32000000", go});
    commands.push_back({worker, "save", db_->url(), "bytes", "30", "1000", "50000", go});
  }
  std::vector<test_support::ProcessResult> results(commands.size());
  std::vector<std::thread> running;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    // Each thread writes to its own element of a vector that is already full size, so no lock is
    // needed. The index is captured by value because the loop variable moves on.
    running.emplace_back([&, i] { results[i] = test_support::run_process(commands[i]); });
  }
  // The file whose path each worker received is written only after the launching threads have been
  // started.
  test_support::write_file(go, "");
  for (std::thread& t : running) t.join();
  long saved_rows = 0;
  long saved_bytes = 0;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // `ASSERT_EQ` leaves the test at once, so the threads must have been joined before this point;
    // destroying a joinable thread would end the program.
    ASSERT_EQ(results[i].status, 0) << results[i].err;
    (i % 2 == 0 ? saved_rows : saved_bytes) += std::stol(results[i].out);
  }
  // 980 + 20 fills the row limit, and 50 originals of 1,000 bytes fill 50,000 bytes. Totals above
  // these would mean that processes had passed the check together; lower ones would mean that room
  // was left unused.
  EXPECT_EQ(saved_rows, 20);
  EXPECT_EQ(saved_bytes, 50);
  EXPECT_EQ(count("pelmora_originals", "tenant = 'rows'"), 1000);
  EXPECT_EQ(rows("SELECT SUM(size) FROM pelmora_originals WHERE tenant = 'bytes'").at(0).at(0).as_int(), 50000);
}

// Runs each test once for every variant that `all_variants` lists, with the variant in the test's
// name.
INSTANTIATE_TEST_SUITE_P(Backends, OriginalsTest, ::testing::ValuesIn(testing::all_variants()),
                         testing::variant_name);

}  // namespace
}  // namespace brindlecoast::service::durable
