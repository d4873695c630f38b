// Encrypted tenant memory: sealing, keyed search terms, limits, expiry, and
// no note or key in the clear at rest.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "store_testing.hpp"
#include "support/messages.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace brindlecoast::service::storage {
namespace {

using core::Json;
using testing::outcome;

// Fixture for encrypted tenant notes. It opens the store for the current backend, gives acme and
// beta a policy with memory switched on, routes the store's report lines into reports_ and freezes
// the clock. The tests write through save and read through found, then check the tables behind
// them with rows and count. Expiry and newest-first order depend on the frozen clock, so time
// moves only when a test or save advances it.
class MemoryTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    testing::StoreTest::SetUp();
    // The base SetUp can return without a store. Stopping here as well keeps the lines below from
    // using a null store_.
    if (!store_) return;
    store().create_tenant("acme", Json::object({{"memory_enabled", true}}));
    store().create_tenant("beta", Json::object({{"memory_enabled", true}}));
    store().set_reporter([this](std::string_view line) { reports_.emplace_back(line); });
    // With the clock frozen, the first note's created is exactly 1.7e9, and a ttl of 600 gives an
    // expires of 1.7e9 + 600.
    freeze_clock(1.7e9);
  }

  // Saves a note and returns its id, then moves the clock by one second. Tests that add up expiry
  // times must count that second; those that need an unmoved clock call memory_save directly.
  std::string save(const std::string& tenant, const std::string& text, Json ttl = 2592000) {
    Json saved = store().memory_save(tenant, text, ttl);
    clock_.advance(1);  // a distinct created per note keeps the order fixed
    return saved.at("id").as_string();
  }

  // The texts a search returns, in order.
  std::vector<std::string> found(const std::string& tenant, const std::string& query, Json limit = 10) {
    // Only the text of each record is kept, so a test can compare contents and order in one step.
    // The limit is passed on as Json, so memory_search does its own conversion and clamping.
    std::vector<std::string> texts;
    for (const core::JsonObject& record : store().memory_search(tenant, query, limit)) {
      texts.push_back(record.at("text").as_string());
    }
    return texts;
  }

  // Filled by the reporter set in SetUp, and in one test by a second store's reporter too. It
  // starts empty for each test because the fixture is built anew.
  std::vector<std::string> reports_;
};

// Follows one note from the save answer through search to the stored rows, then saves the same
// text again to show that nothing about the seal repeats.
TEST_P(MemoryTest, ANoteComesBackSealedAtRest) {
  const Json saved = store().memory_save("acme", "Deploys go through the blue pipeline", 600);
  const std::string id = saved.at("id").as_string();
  // The comparison is on text, so it pins the field order and shows that expires_in echoes the ttl
  // rather than giving a point in time.
  EXPECT_EQ(core::dumps(saved), "{\"id\":\"" + id + "\",\"expires_in\":600}");
  EXPECT_EQ(id.size(), 36u);

  // One shared word is enough: "PIPELINE" matches after case folding, while "status" is not in the
  // note at all.
  auto results = store().memory_search("acme", "PIPELINE status");
  ASSERT_EQ(results.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : results[0]) keys.push_back(key);
  // Comparing vectors fixes both the set of fields and their order, so a field added to the record
  // has to be added here.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "text", "created", "expires", "trust"}));
  EXPECT_EQ(results[0].at("id").as_string(), id);
  EXPECT_EQ(results[0].at("text").as_string(), "Deploys go through the blue pipeline");
  // Exact comparison of doubles works here because whole seconds of this size have an exact double
  // value.
  EXPECT_EQ(results[0].at("created").as_double(), 1.7e9);
  EXPECT_EQ(results[0].at("expires").as_double(), 1.7e9 + 600);
  EXPECT_EQ(results[0].at("trust").as_string(), "user_stored_data");

  // The nonce, the ciphertext and the tag: 28 bytes more than the note; one
  // term row per distinct word.
  auto row = rows("SELECT ciphertext, created, expires FROM memories WHERE id = :id", {{"id", id}}).at(0);
  EXPECT_EQ(row["ciphertext"].as_bytes().size(), std::string("Deploys go through the blue pipeline").size() + 28);
  // The six words are deploys, go, through, the, blue and pipeline.
  EXPECT_EQ(count("memory_terms", "memory = :id AND tenant = 'acme'", {{"id", id}}), 6);
  auto audit = rows("SELECT tenant, details FROM audit WHERE action = 'memory.saved'");
  ASSERT_EQ(audit.size(), 1u);
  // The audit event carries the id alone. The note's text must not enter the audit table, which is
  // not encrypted by this seal.
  EXPECT_EQ(audit[0]["details"].as_text(), "{\"id\": \"" + id + "\"}");
  // The same note again gets another id and another nonce.
  const std::string again = store().memory_save("acme", "Deploys go through the blue pipeline", 600).at("id").as_string();
  auto second = rows("SELECT ciphertext FROM memories WHERE id = :id", {{"id", again}}).at(0);
  // The first 12 bytes of the stored value are the nonce. Text, tenant, ttl and clock are the same
  // for both saves, so a nonce derived from those alone would repeat and fail here.
  EXPECT_NE(second["ciphertext"].as_bytes().substr(0, 12), row["ciphertext"].as_bytes().substr(0, 12));
}

TEST_P(MemoryTest, SaveArgumentsAreChecked) {
  // Room for 100 notes keeps the item limit out of the way, so a refusal below can come only from
  // the arguments.
  store().update_policy("acme", Json::object({{"memory_enabled", true}, {"memory_max_items", 100}}));
  const std::string message = "Invalid memory text/TTL";
  struct Case {
    Json text;
    Json ttl;
    std::string expected;
  };
  // Text is measured in bytes: 65,534 letters plus a two-byte é make 65,536 and pass, 65,535 plus
  // é make 65,537 and fail. Empty text and bytes that are not valid UTF-8 are refused. The ttl
  // must be an integer from 60 to 31536000, both ends included, so true, 60.0 and "600" fail
  // although they could be converted.
  const Case cases[] = {
      {std::string(65536, 'a'), 600, "ok"},
      {std::string(65534, 'a') + "\u00e9", 600, "ok"},  // 65,536 bytes
      {std::string(65537, 'a'), 600, message},
      {std::string(65535, 'a') + "\u00e9", 600, message},
      {"", 600, message},
      {Json(), 600, message},
      {7, 600, message},
      {"\xed\xa0\x80 lone surrogate", 600, message},
      {"note", 60, "ok"},
      {"note", 31536000, "ok"},
      {"note", 59, message},
      {"note", 31536001, message},
      {"note", true, message},
      {"note", 60.0, message},
      {"note", "600", message},
      {"note", Json(), message},
  };
  for (const Case& c : cases) {
    // On failure the size of the text is printed, not the text, which can be 64 KiB long. The
    // is_string check is needed because some cases hold null or a number.
    EXPECT_EQ(outcome([&] { store().memory_save("acme", c.text, c.ttl); }), c.expected)
        << (c.text.is_string() ? c.text.as_string().size() : 0) << " " << core::dumps(c.ttl);
    // Checked before the tenant is read.
    if (c.expected != "ok") {
      // With valid arguments this tenant would answer "unknown_tenant 401", so getting the
      // argument message shows which check runs first.
      EXPECT_EQ(outcome([&] { store().memory_save("nobody", c.text, c.ttl); }), c.expected);
    }
  }
  // Four cases expect "ok", two for text and two for ttl. Any further row would come from a
  // refused save.
  EXPECT_EQ(count("memories"), 4);
}

// Each refusal must come before the first write, so the tables are counted only after every call
// has run.
TEST_P(MemoryTest, RefusalsLeaveNothingBehind) {
  store().create_tenant("off");
  // The store for the "no key" cases. On a file or server backend it shares the database with
  // store(); in memory it has a database of its own, in which acme does not exist. The expected
  // answer is the same for both, so the key must be checked before the tenant is looked up.
  Store plain(memory() ? "sqlite:///:memory:" : store().url(), "", memory(),
              GetParam() == test_support::Backend::PostgresTenantRole ? role_ : "",
              brindlecoast::service::storage_modules());
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string expected;
  };
  // The query "a ." yields no search words, yet the answer is still "memory_disabled 403": the
  // policy is checked before a search may return early with nothing. The limit "ten" is refused
  // because it does not read as a number, whereas SearchLimitIsClamped accepts "3".
  const Case cases[] = {
      {"save, unknown tenant", [&] { store().memory_save("nobody", "a note"); }, "unknown_tenant 401"},
      {"search, unknown tenant", [&] { store().memory_search("nobody", "note"); }, "unknown_tenant 401"},
      {"delete, unknown tenant", [&] { store().memory_delete("nobody", core::uuid4()); }, "unknown_tenant 401"},
      {"save, memory off", [&] { store().memory_save("off", "a note"); }, "memory_disabled 403"},
      {"search, memory off", [&] { store().memory_search("off", ""); }, "memory_disabled 403"},
      {"search without words, memory off", [&] { store().memory_search("off", "a ."); }, "memory_disabled 403"},
      {"save, no key", [&] { plain.memory_save("acme", "a note"); }, "encrypted_memory_not_configured 503"},
      {"search, no key", [&] { plain.memory_search("acme", "note"); }, "encrypted_memory_not_configured 503"},
      {"terms, no key", [&] { plain.terms("acme", "note"); }, "encrypted_memory_not_configured 503"},
      {"search, bad limit", [&] { store().memory_search("acme", "note", "ten"); }, "Invalid limit"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.call), c.expected) << c.name;
  // No call in this test succeeds, so even one note, term or memory event would be left over from
  // a refusal.
  EXPECT_EQ(count("memories"), 0);
  EXPECT_EQ(count("memory_terms"), 0);
  EXPECT_EQ(count("audit", "action LIKE 'memory.%'"), 0);
}

TEST_P(MemoryTest, TermsAreKeyedDigestsOfFoldedWords) {
  // Words of two or more letters, numbers or underscores after case folding;
  // everything else separates them.
  const std::set<std::string> digests = store().terms("acme", "Hello, hello WORLD a b_c x1 \u00bd3 caf\u00e9-au-lait");
  std::set<std::string> expected;
  const std::string key = *core::base64url_decode(testing::kKey);
  for (const char* word : {"hello", "world", "b_c", "x1", "\u00bd3", "caf\u00e9", "au", "lait"}) {
    // Each term is the hex HMAC-SHA256 of tenant, NUL byte and folded word. The NUL is appended as
    // a char because a C string literal would end at it and drop it from the message. It also
    // marks where the tenant ends and the word begins.
    expected.insert(core::hex_lower(core::hmac_sha256(key, std::string("acme") + '\0' + word)));
  }
  EXPECT_EQ(digests, expected);
  // Bound to the tenant.
  EXPECT_NE(store().terms("beta", "hello"), store().terms("acme", "hello"));
  // Combining accents are neither letters, numbers nor underscores, so even two in a row make no
  // word.
  EXPECT_TRUE(store().terms("acme", "a b . - \u0301\u0301").empty());
}

// The notes are saved in a fixed order one second apart, and the expected lists give them back
// newest first. One note belongs to beta and must not show up for acme.
TEST_P(MemoryTest, SearchMatchesAnyFoldedWord) {
  save("acme", "The STRASSE sign is blue");
  save("acme", "\u03a3\u038a\u03a3\u03a5\u03a6\u039f\u03a3 pushes the boulder");  // ΣΊΣΥΦΟΣ
  save("acme", "build cache lives in /var/cache/build");
  save("acme", "x y z");
  save("beta", "The beta tenant keeps its own blue notes");
  struct Case {
    std::string query;
    std::vector<std::string> texts;
  };
  // A query that has characters but no usable word, such as "x y z" or "!!!", finds nothing, while
  // the empty query lists all notes. The Greek query ends in a final sigma and the note in a
  // capital one; both fold to the same letter. "tenant keeps" occurs only in beta's note, so acme
  // gets nothing.
  const Case cases[] = {
      {"BLUE", {"The STRASSE sign is blue"}},
      {"stra\u00dfe", {"The STRASSE sign is blue"}},  // the sharp s folds to "ss"
      {"\u03c3\u03af\u03c3\u03c5\u03c6\u03bf\u03c2", {"\u03a3\u038a\u03a3\u03a5\u03a6\u039f\u03a3 pushes the boulder"}},
      // Any shared word, newest first, each note once.
      {"the cache", {"build cache lives in /var/cache/build", "\u03a3\u038a\u03a3\u03a5\u03a6\u039f\u03a3 pushes the boulder",
                     "The STRASSE sign is blue"}},
      {"x y z", {}},
      {"!!!", {}},
      {"tenant keeps", {}},
      {"", {"x y z", "build cache lives in /var/cache/build",
            "\u03a3\u038a\u03a3\u03a5\u03a6\u039f\u03a3 pushes the boulder", "The STRASSE sign is blue"}},
  };
  for (const Case& c : cases) EXPECT_EQ(found("acme", c.query), c.texts) << c.query;
  EXPECT_EQ(found("beta", "blue"), std::vector<std::string>{"The beta tenant keeps its own blue notes"});
}

TEST_P(MemoryTest, SearchLimitIsClamped) {
  // 55 notes are more than the largest result of 50, so the upper clamp shows. All contain "note",
  // which leaves the limit as the only thing that shortens a result. The default policy must allow
  // this many notes.
  for (int i = 0; i < 55; ++i) save("acme", "note number " + std::to_string(i));
  struct Case {
    Json limit;
    std::size_t results;
  };
  // The limit is brought into the range 1 to 50: 100 becomes 50, and 0 and -5 become 1. A numeric
  // string is read as its number, and 2.7 is cut to 2.
  const Case cases[] = {{10, 10}, {100, 50}, {0, 1}, {-5, 1}, {"3", 3}, {2.7, 2}, {50, 50}};
  for (const Case& c : cases) {
    EXPECT_EQ(store().memory_search("acme", "note", c.limit).size(), c.results) << core::dumps(c.limit);
  }
  // Without a limit argument the search returns 10.
  EXPECT_EQ(store().memory_search("acme").size(), 10u);
  EXPECT_EQ(found("acme", "", 2), (std::vector<std::string>{"note number 54", "note number 53"}));
}

TEST_P(MemoryTest, ItemLimitCountsUnexpiredNotes) {
  store().update_policy("acme", Json::object({{"memory_enabled", true}, {"memory_max_items", 1}}));
  // Saved at 1.7e9 with a ttl of 60, so it expires at 1.7e9 + 60. save leaves the clock at 1.7e9 +
  // 1, where the note still fills the only place.
  save("acme", "first note", 60);
  EXPECT_EQ(outcome([&] { store().memory_save("acme", "second note"); }), "memory_item_limit 413");
  EXPECT_EQ(count("memories"), 1);
  EXPECT_EQ(count("audit", "action = 'memory.saved'"), 1);
  // Once the first has expired it neither counts nor is found.
  clock_.advance(60);
  EXPECT_TRUE(found("acme", "").empty());
  // The expired row is still in the table at this point. The save succeeds because the limit
  // counts unexpired notes, not rows.
  EXPECT_EQ(outcome([&] { store().memory_save("acme", "second note"); }), "ok");
  EXPECT_EQ(found("acme", "note"), std::vector<std::string>{"second note"});
  // The retention purge deletes the expired note with its terms.
  clock_.advance(1);
  // The 30 days are the retention for requests; a note goes by its own expires. The second note
  // stays, with its two terms "second" and "note".
  store().purge(30);
  EXPECT_EQ(count("memories"), 1);
  EXPECT_EQ(count("memory_terms"), 2);
  EXPECT_EQ(found("acme", "second"), std::vector<std::string>{"second note"});
}

TEST_P(MemoryTest, DeleteEndsANoteAtOnce) {
  const std::string id = save("acme", "temporary credentials rotate weekly");
  // Switched off after the save, so that the deletes below run against a tenant whose memory is
  // disabled.
  store().update_policy("acme", Json::object({{"memory_enabled", false}}));
  // Another tenant cannot delete it.
  EXPECT_FALSE(store().memory_delete("beta", id));
  EXPECT_EQ(count("memories"), 1);
  // Memory switched off does not stop a delete.
  EXPECT_TRUE(store().memory_delete("acme", id));
  EXPECT_FALSE(store().memory_delete("acme", id));
  EXPECT_EQ(count("memories"), 0);
  EXPECT_EQ(count("memory_terms"), 0);
  // All three calls above are recorded with the same details: beta's that found nothing, the one
  // that deleted and the repeat. The audit event depends on the attempt, not on its result.
  EXPECT_EQ(count("audit", "action = 'memory.deleted' AND details = :d", {{"d", "{\"id\": \"" + id + "\"}"}}), 3);
  // And it works on a store without a key.
  Store plain(memory() ? "sqlite:///:memory:" : store().url(), "", memory(),
              GetParam() == test_support::Backend::PostgresTenantRole ? role_ : "",
              brindlecoast::service::storage_modules());
  // In memory, plain has a separate, empty database. Without this tenant the call below would
  // answer for an unknown tenant instead of returning false.
  if (memory()) plain.create_tenant("acme");
  EXPECT_FALSE(plain.memory_delete("acme", id));
}

// Stored values are swapped, cut short and sealed under a second key. Each time the search must
// leave the note out and go on, and tell the reporter which note it was without quoting any text.
TEST_P(MemoryTest, ANoteThatDoesNotOpenIsSkippedAndReported) {
  const std::string first = save("acme", "alpha note one");
  const std::string second = save("acme", "alpha note two");
  const std::string theirs = save("beta", "alpha note of beta");
  // First: the second's ciphertext under the first's id. Beta: a copy of
  // acme's ciphertext, which is bound to acme.
  exec("UPDATE memories SET ciphertext = (SELECT ciphertext FROM memories WHERE id = :from) WHERE id = :to",
       {{"from", second}, {"to", first}});
  exec("UPDATE memories SET ciphertext = (SELECT ciphertext FROM memories WHERE id = :from) WHERE id = :to",
       {{"from", second}, {"to", theirs}});
  EXPECT_EQ(found("acme", "alpha"), std::vector<std::string>{"alpha note two"});
  EXPECT_EQ(found("beta", "alpha"), std::vector<std::string>{});
  // One report for each skipped note, in the order of the two searches: acme's first, then beta's.
  // The intact second note causes none.
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_NE(reports_[0].find(first), std::string::npos);
  EXPECT_NE(reports_[1].find(theirs), std::string::npos);
  // A truncated ciphertext, and one sealed under another key.
  exec("UPDATE memories SET ciphertext = :c WHERE id = :id", {{"c", sql::Bytes{"short"}}, {"id", second}});
  EXPECT_EQ(found("acme", "alpha"), std::vector<std::string>{});
  // A store refuses to start under another key than its check names (see
  // key_check_test.cpp); to leave a note sealed under one, the check names
  // the other key while it starts.
  const std::string other_key = "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=";
  // An in-memory store opens its own database and has no earlier check to meet. The digest is made
  // from the decoded key bytes, not from the base64 text.
  if (!memory()) {
    exec("UPDATE storage_key_check SET digest = :digest",
         {{"digest", kernel::Kernel::key_check(*core::base64url_decode(other_key))}});
  }
  Store other(memory() ? "sqlite:///:memory:" : store().url(), other_key, memory(),
              GetParam() == test_support::Backend::PostgresTenantRole ? role_ : "",
              brindlecoast::service::storage_modules());
  if (!memory()) {
    // Both stores report into the same vector, so the loop at the end covers the lines of both.
    other.set_reporter([this](std::string_view line) { reports_.emplace_back(line); });
    other.memory_save("acme", "alpha note under another key");
    // Neither its terms nor its seal work under this store's key, nor the
    // others' under the other key.
    EXPECT_EQ(found("acme", "alpha"), std::vector<std::string>{});
    // The empty query uses no terms and therefore does reach the note sealed under the other key.
    // It is left out because it does not open, whereas the search for "alpha" above never matches
    // its terms.
    EXPECT_EQ(found("acme", ""), std::vector<std::string>{});
    auto theirs_found = other.memory_search("acme", "alpha");
    // One result although acme has three notes with "alpha": the terms of the other two were made
    // with the first key and do not match under this one.
    ASSERT_EQ(theirs_found.size(), 1u);
    EXPECT_EQ(theirs_found[0].at("text").as_string(), "alpha note under another key");
  }
  // Every note in this test contains "alpha", so this one word is enough to show that no report
  // quotes a note.
  for (const std::string& line : reports_) EXPECT_EQ(line.find("alpha"), std::string::npos) << line;
}

// The note has exactly the largest accepted size and as many distinct words as fit, so a save that
// binds each term separately would need 49,152 parameters.
TEST_P(MemoryTest, ALongNoteStoresEveryTermInOneStatement) {
  // 16,384 distinct three-letter words: three bind parameters per term row
  // would be far beyond SQLite's limit.
  std::string note;
  const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789_";
  std::vector<std::string> words;
  for (char a : letters) {
    for (char b : letters) {
      for (char c : letters) {
        // A word and its space take 4 bytes, and 65536 / 4 = 16,384. The break leaves only the
        // inner loop, but the outer loops add nothing more because the note stays full.
        if (note.size() + 4 > 65536) break;
        words.push_back(std::string{a, b, c});
        note += words.back() + " ";
      }
    }
  }
  ASSERT_EQ(words.size(), 16384u);
  const std::string id = save("acme", note);
  EXPECT_EQ(count("memory_terms", "memory = :id", {{"id", id}}), 16384);
  // The last word is the one that would be lost if the term list were cut off anywhere.
  EXPECT_EQ(store().memory_search("acme", words.back()).size(), 1u);
  // A query with thousands of words is one parameter as well.
  std::string query;
  // Every second word makes a query of 8,192 words. All of them match the same note, which must
  // still be returned once.
  for (std::size_t i = 0; i < words.size(); i += 2) query += words[i] + " ";
  EXPECT_EQ(store().memory_search("acme", query).size(), 1u);
}

// Bytes of a file, empty when it does not exist.
std::string file_bytes(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as they are on disk, which matters when searching for raw key
  // bytes.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes two notes, deletes one, then searches everything the database has stored for the notes'
// words and for the key in several spellings.
TEST_P(MemoryTest, NoNoteOrKeyInTheClearAtRest) {
  if (memory()) GTEST_SKIP() << "an in-memory database has no files";
  const std::string note = "zanzibar-quokka 7731 passphrase for the staging vault";
  const std::string id = save("acme", note);
  save("acme", "second quokka entry");
  // Makes sure both notes were really stored and indexed. Otherwise the scan below could pass
  // because there was nothing to find.
  ASSERT_EQ(found("acme", "quokka").size(), 2u);
  store().memory_delete("acme", id);

  std::string stored;
  if (postgres()) {
    // Falls back to the versioned PostgreSQL directories when /usr/bin has no pg_dump.
    std::string pg_dump = "/usr/bin/pg_dump";
    if (!std::filesystem::exists(pg_dump)) {
      for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql")) {
        if (std::filesystem::exists(entry.path() / "bin/pg_dump")) pg_dump = (entry.path() / "bin/pg_dump").string();
      }
    }
    test_support::ScratchDir scratch("pelmora-dump-");
    const std::string out = (scratch.path() / "dump.sql").string();
    auto dumped = test_support::run_process(
        {pg_dump, "--dbname=" + *test_support::postgres_url(), "--schema=" + db_->schema(), "--file=" + out});
    ASSERT_EQ(dumped.status, 0) << dumped.err;
    stored = file_bytes(out);
    // An empty dump would contain no secret either, so the terms table must appear in it before
    // the scan means anything.
    ASSERT_NE(stored.find("memory_terms"), std::string::npos);
  } else {
    const std::string path = store().url().substr(std::string("sqlite:///").size());
    // Recent SQLite commits may be only in the write-ahead log, so it is read along with the main
    // file. Without such a file file_bytes adds nothing.
    stored = file_bytes(path) + file_bytes(path + "-wal");
    ASSERT_FALSE(stored.empty());
  }
  const std::string key = *core::base64url_decode(testing::kKey);
  // Words are also searched for in hex because pg_dump writes binary columns that way. The key is
  // tried as raw bytes, as hex and as its base64 text, and the first 40 characters of that text
  // catch a copy with a different ending.
  for (const std::string& secret :
       {std::string("zanzibar"), std::string("quokka"), std::string("passphrase"), std::string("staging vault"),
        core::hex_lower("zanzibar"), core::hex_lower("quokka"), key, core::hex_lower(key), std::string(testing::kKey),
        std::string(testing::kKey).substr(0, 40)}) {
    EXPECT_EQ(stored.find(secret), std::string::npos) << test_support::visible(secret);
  }
}

// Eight saves compete for five places. Counting the notes and inserting a new one must act as one
// step; if two saves could both count four, six notes would be stored.
TEST_P(MemoryTest, ConcurrentSavesHoldTheItemLimit) {
  store().update_policy("acme", Json::object({{"memory_enabled", true}, {"memory_max_items", 5}}));
  constexpr int kThreads = 8;
  auto all = stores(kThreads);
  testing::Barrier barrier(kThreads);
  std::vector<std::string> answers(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop changes it while the threads run. Each thread writes
    // only its own slot of answers, so no lock is needed, and the slots are read after the joins.
    threads.emplace_back([&, i] {
      Store& s = pick(all, static_cast<std::size_t>(i));
      barrier.arrive_and_wait();
      answers[static_cast<std::size_t>(i)] =
          outcome([&] { s.memory_save("acme", "shared note " + std::to_string(i)); });
    });
  }
  for (std::thread& t : threads) t.join();
  // Five accepted and three refused account for all eight threads, so no save may end in another
  // error, such as a database conflict.
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "ok"), 5);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "memory_item_limit 413"), 3);
  EXPECT_EQ(count("memories"), 5);
  EXPECT_EQ(count("audit", "action = 'memory.saved'"), 5);
  // Each accepted note must also have its terms, not just its row. Only the number is compared
  // because the clock stands still and gives the notes no order.
  EXPECT_EQ(store().memory_search("acme", "shared", 50).size(), 5u);
}

// Runs each TEST_P of this fixture once for every backend that store_backends() returns;
// GetParam() tells the test which one it has.
INSTANTIATE_TEST_SUITE_P(Backends, MemoryTest, ::testing::ValuesIn(test_support::store_backends()),
                         test_support::backend_test_name);

}  // namespace
}  // namespace brindlecoast::service::storage
