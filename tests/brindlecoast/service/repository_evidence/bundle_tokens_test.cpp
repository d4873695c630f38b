/*
 * Checks that BundleTokens, which counts a bundle from separately added pieces, agrees with
 * counting tokens over the whole serialized text. It is built from the text before and after the
 * chunk list; add takes one serialized chunk and returns an id, and count takes ids in list order.
 * Random chunks are added once and then counted in many selections, each compared with
 * codec::tokens on the full JSON. The last test covers texts that the constructor and add refuse.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/repository_evidence/bundle_tokens.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"

namespace brindlecoast::service::repository_evidence {
namespace {

using core::Json;
using core::JsonArray;
using core::JsonObject;

// Texts of the kinds that meet at the chunk boundaries: words, digits,
// runs of spaces and line breaks, quotes and backslashes (escaped by the
// writer), punctuation, contractions, non-ASCII letters and symbols.
std::string generated_text(std::mt19937& rng, std::size_t pieces) {
  // Some pieces look like JSON structure, such as "],\"" or "{\"path". Inside a string value the
  // writer escapes their quotes, so they put lookalikes of the chunk boundaries into the text
  // being counted.
  static const std::vector<std::string> parts = {
      "def",  " load_config", "(path)", ":",      "\n",     "    ",    "  \n\n ", "\t",     "\"",      "\\",
      "'s",   "'LL",          "123",    "4567",   " ",      "x",       "_",       "{",      "}",       "[",
      "]",    ",",            "\u00e9t\u00e9", "\u4e2d\u6587", "\U0001F600", "\u00a0", "\r\n",   "/",       "//",
      "<|endoftext|>", "Caf\u00e9", "HTTPServer", "\"}", "],\"", "{\"path", "\u0301",  "reason", "query_match"};
  std::string out;
  for (std::size_t i = 0; i < pieces; ++i) out += parts[rng() % parts.size()];
  return out;
}

// A chunk as the selection writes it: its members in their order, the last
// one the reason.
Json chunk(std::mt19937& rng) {
  static const char* reasons[] = {"query_match", "same_file_import", "referenced_symbol", "referencing_test"};
  JsonObject c;
  c.insert("path", Json(generated_text(rng, 1 + rng() % 4)));
  // About one name in three is empty, so that an empty string value also occurs between the other
  // members.
  c.insert("name", Json(rng() % 3 == 0 ? std::string() : generated_text(rng, 1 + rng() % 3)));
  c.insert("kind", Json("FunctionDef"));
  c.insert("line", Json(static_cast<int>(rng() % 5000)));
  c.insert("start_byte", Json(static_cast<int>(rng() % 100000)));
  c.insert("end_byte", Json(static_cast<int>(rng() % 100000)));
  c.insert("content", Json(generated_text(rng, rng() % 60)));
  c.insert("revision", Json(std::string(64, "0123456789abcdef"[rng() % 16])));
  c.insert("reason", Json(reasons[rng() % 4]));
  return Json(std::move(c));
}

TEST(BundleTokens, SegmentCountsEqualWholeTextCounts) {
  // The fixed seed makes the generator yield the same numbers on every run, and SCOPED_TRACE adds
  // the round to a failure's message.
  std::mt19937 rng(20261219);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    JsonObject skeleton;
    skeleton.insert("schema", Json("pelmora.repository-evidence.v1"));
    skeleton.insert("query", Json(generated_text(rng, 1 + rng() % 12)));
    skeleton.insert("chunks", Json(JsonArray()));
    skeleton.insert("files_examined", Json(static_cast<int>(rng() % 300)));
    skeleton.insert("omitted_candidates", Json(0));
    skeleton.insert("recovery", Json("read_repository_ranges with path"));
    const std::string empty = core::dumps(Json(skeleton));
    // The 10 is the length of "chunks":[ with its quotes, so the first part ends just after the
    // bracket and the second begins with "]". Text in the query cannot match first, because its
    // quotes are escaped.
    const std::size_t open = empty.find("\"chunks\":[") + 10;
    BundleTokens budget(empty.substr(0, open), empty.substr(open));

    std::vector<Json> chunks;
    std::vector<std::size_t> ids;
    for (int i = 0; i < 8; ++i) {
      chunks.push_back(chunk(rng));
      ids.push_back(budget.add(core::dumps(chunks.back())));
    }
    // Lists of every length, in shuffled orders, counted twice each so that
    // kept segment counts are used as well.
    for (int trial = 0; trial < 12; ++trial) {
      std::vector<std::size_t> order = ids;
      std::shuffle(order.begin(), order.end(), rng);
      // Cutting the shuffled ids to a length from 0 to 8 gives a random subset in random order,
      // the empty list included.
      order.resize(rng() % (order.size() + 1));
      JsonArray list;
      for (std::size_t id : order) list.push_back(chunks[id]);
      Json whole(skeleton);
      whole.as_object().set("chunks", Json(std::move(list)));
      // The reference count serializes the same chunks in the same order inside a copy of the
      // skeleton, so commas between chunks are counted too.
      const std::size_t expected = standalone::codec::tokens(core::dumps(whole));
      EXPECT_EQ(budget.count(order), expected);
      EXPECT_EQ(budget.count(order), expected);
    }
  }
}

TEST(BundleTokens, RefusesTextsItCannotSplit) {
  // The first part lacks the opening bracket of the list; with it, the next line constructs
  // without an exception.
  EXPECT_THROW(BundleTokens("{\"chunks\":", "]}"), core::InvalidValue);
  BundleTokens budget("{\"chunks\":[", "]}");
  EXPECT_THROW(budget.add("[1]"), core::InvalidValue);
  EXPECT_THROW(budget.add("{\"1\":2}"), core::InvalidValue);
  // The same object still accepts and counts a chunk after two refused ones, so a failed add must
  // leave it usable.
  EXPECT_EQ(budget.count({budget.add("{\"a\":1}")}), standalone::codec::tokens("{\"chunks\":[{\"a\":1}]}"));
}

}  // namespace
}  // namespace brindlecoast::service::repository_evidence
