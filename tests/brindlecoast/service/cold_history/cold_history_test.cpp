/*
 * Runs the cold-history pass on small conversations built in memory. plan finds old tool outputs
 * and drafts for each a marker line with an excerpt that fits the last question; apply stores the
 * originals first and then puts the excerpts into a copy of the body. Many tests start from one
 * conversation that does yield an entry and change a single thing, so an empty plan points at that
 * change. The apply tests use an in-memory store that can be told to fail, to keep only some rows
 * or to leave out a handle.
 */
#include "brindlecoast/service/cold_history.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/engine/durable_testing.hpp"
#include "brindlecoast/service/optimizer/prose.hpp"
#include "brindlecoast/service/cold_history/cold_history_fixture.hpp"

namespace {

namespace ch = brindlecoast::service::cold_history;
namespace prose = brindlecoast::service::optimizer::prose;
using brindlecoast::core::Json;
using brindlecoast::core::JsonArray;
using brindlecoast::service::engine::DurablePair;
using brindlecoast::service::engine::testing::MemoryDurable;
using namespace cold_history_testing;

// A handle is the first 24 hex digits of the text's SHA-256. It depends on the text alone, so
// equal outputs get equal handles wherever they stand.
std::string handle_of(const std::string& text) { return brindlecoast::core::sha256_hex(text).substr(0, 24); }

// Splits with prose::units, so the expected excerpts are cut where that splitter cuts. For notes()
// one unit is one line, which is why lines[70] is the zebra line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (const prose::Unit& u : prose::units(text)) out.push_back(text.substr(u.begin, u.end - u.begin));
  return out;
}

// The reference points into body, so an edit through it changes the conversation itself. Tests
// that need the original work on a copy.
Json& messages(Json& body) { return body.as_object().at("messages"); }

// The first content block (or part `part`) of message `index`, writable.
brindlecoast::core::JsonObject& block(Json& body, std::size_t index, std::size_t part = 0) {
  return messages(body).as_array()[index].as_object().at("content").as_array()[part].as_object();
}

TEST(ColdHistory, PlansTheExcerptOfAColdOutput) {
  const std::string l = notes();
  const Json body = conversation(l);
  const std::vector<ch::ConstEntry> entries = ch::plan(body);
  ASSERT_EQ(entries.size(), 1u);
  const ch::ConstEntry& e = entries[0];
  const std::string h = handle_of(l);
  EXPECT_EQ(e.handle, h);
  EXPECT_EQ(e.index, 2u);
  EXPECT_EQ(e.key, "content");
  EXPECT_EQ(e.original, l);
  // The entry points at the block inside body and holds no copy of it, so body must outlive the
  // entries.
  EXPECT_EQ(e.obj, &body.at("messages").at(2).at("content").at(0).as_object());
  const std::vector<std::string> lines = lines_of(l);
  EXPECT_EQ(e.wire, "[pelmora:cold-history h=" + h +
                        "; selected historical tool evidence; call pelmora_expand_code with this handle for the "
                        "exact complete output]\n" +
                        lines[0] + std::string(prose::GAP) + lines[70]);
  // The limit holds for the excerpt alone, so the marker line is taken off before measuring.
  EXPECT_LE(e.wire.size() - ch::marker_line(h).size(), 2160u);
  // A question about history stops the pass.
  EXPECT_TRUE(ch::plan(conversation(l, "compare with earlier notes")).empty());
}

TEST(ColdHistory, GatesOnTheQueryAndTheTurns) {
  const std::string l = notes();
  struct Case {
    std::string query;
    bool planned;
  };
  // Words such as history and diff stop the pass in any letter case, but only as whole words:
  // "histories" and "comparison" go through. The query may have up to 4,000 characters: "zebra "
  // and 3,994 more make exactly 4,000 and are planned, 4,001 are not.
  const Case cases[] = {
      {"which note mentions zebra?", true},  {"History of zebra", false},       {"zebra DIFF", false},
      {"comparison of zebra", true},         {"zebra histories", true},         {std::string(4001, 'z'), false},
      {"zebra " + std::string(3994, 'q'), true},
  };
  for (const Case& c : cases) EXPECT_EQ(!ch::plan(conversation(l, c.query)).empty(), c.planned) << c.query.substr(0, 30);

  // Two human turns: the tool-result user message is no human turn, nor is
  // one whose text parts are blank.
  Json two = conversation(l);
  // Message 4 was the middle one of three human turns. With its text blank only messages 0 and 6
  // count, and the result at 2 no longer lies before a cutoff.
  messages(two).as_array()[4] = Json::object(
      {{"role", Json("user")},
       {"content", Json::array({Json::object({{"type", Json("text")}, {"text", Json(" \n")}})})}});
  EXPECT_TRUE(ch::plan(two).empty());
  // No message list at all.
  EXPECT_TRUE(ch::plan(Json::object({{"contents", Json::array()}})).empty());
  // A messages member of the wrong type gives an empty plan, not an exception.
  EXPECT_TRUE(ch::plan(Json::object({{"messages", Json("x")}})).empty());
}

TEST(ColdHistory, CandidateTestsPassOutputsOver) {
  const std::string l = notes();
  struct Case {
    const char* what;
    std::string output;
    bool planned;
  };
  // 4,096 characters of which only the first line and the zebra line count.
  const std::string base = notes();
  // Builds a text of exactly `chars` ASCII characters. The first line and the zebra line come at
  // the top and the filler never says zebra, so size is the one thing that differs between the
  // cases.
  const auto sized = [&](std::size_t chars) {
    std::string out = base.substr(0, base.find('\n') + 1);
    out += "zebra lamp\n";
    static const char* const words[] = {"amber", "basil", "cedar", "delta", "ember", "fable", "grove", "harbor",
                                        "ivory", "jasper", "kettle", "lantern", "meadow", "nectar", "orchid",
                                        "pebble"};
    // Lines that differ, so that no encoder packs the whole far below an
    // excerpt.
    for (unsigned i = 0; out.size() < chars; ++i) {
      // The multiplication wraps, as unsigned arithmetic may, and scatters i over the bits; five
      // groups of four bits then each pick one of the 16 words. For i = 1 the product is
      // 0x9E3779B1, whose low digits 1, B, 9, 7, 7 give basil, lantern, jasper, harbor, harbor.
      for (unsigned v = i * 2654435761u, k = 0; k < 5; ++k, v >>= 4) (out += words[v & 15]) += ' ';
      out += '\n';
    }
    out.resize(chars);
    // The cut can fall on a blank or a line end. A letter in the last place keeps the text from
    // ending in white space, whatever the size.
    out.back() = 'x';
    return out;
  };
  // The accented letter takes two bytes in UTF-8, so 262142 + 2 is exactly 262,144 bytes. The
  // larger text has 262,144 characters but 262,145 bytes and is refused, which shows that the
  // upper limit counts bytes.
  const std::string big = sized(262142) + "\u00e9";
  const std::string bigger = sized(262143) + "\u00e9";
  ASSERT_EQ(big.size(), 262144u);
  ASSERT_EQ(bigger.size(), 262145u);
  // Both sides of each size limit are tried: 4,096 and 262,144 still pass. Error wording is
  // matched in any case, and one such line keeps the whole output in full, while "errors" does not
  // count.
  const Case cases[] = {
      {"4096 characters", sized(4096), true},
      {"4095 characters", sized(4095), false},
      {"262144 bytes", big, true},
      {"262145 bytes", bigger, false},
      {"traceback", l + "Traceback here\n", false},
      {"permission denied", l + "PERMISSION denied\n", false},
      {"errors is no error", l + "errors everywhere\n", true},
      {"a marker of another pass", l + "[pelmora:tool h=abc]\n", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!ch::plan(conversation(c.output)).empty(), c.planned) << c.what;
  }
}

TEST(ColdHistory, CallsResultsAndOptions) {
  const std::string l = notes();
  Json body = conversation(l);
  // Unknown, empty and protected tool names.
  Json unknown = body;
  // No call carries the id t9, so the tool behind the result cannot be named, and the output is
  // left alone.
  block(unknown, 2).set("tool_use_id", Json("t9"));
  EXPECT_TRUE(ch::plan(unknown).empty());
  Json empty = body;
  block(empty, 1).set("name", Json(""));
  EXPECT_TRUE(ch::plan(empty).empty());
  ch::Options protect;
  protect.protected_tools = {"Bash"};
  EXPECT_TRUE(ch::plan(body, protect).empty());
  // Opaque state anywhere in the message keeps it whole.
  Json opaque = body;
  // The signature sits on a sibling block and the tool result itself is untouched, so the check
  // has to look at the whole message.
  messages(opaque).as_array()[2].as_object().at("content").as_array().push_back(
      Json::object({{"type", Json("text")}, {"text", Json("x")}, {"signature", Json("s")}}));
  EXPECT_TRUE(ch::plan(opaque).empty());
  // Fetched handles, skipped messages, and messages before `start`.
  ch::Options fetched;
  // A handle listed in recovered keeps its text in full, so an output that was fetched back is not
  // cut again.
  fetched.recovered = {handle_of(l)};
  EXPECT_TRUE(ch::plan(body, fetched).empty());
  ch::Options skipped;
  skipped.skip_indices = {2};
  EXPECT_TRUE(ch::plan(body, skipped).empty());
  ch::Options late;
  late.start = 3;
  EXPECT_TRUE(ch::plan(body, late).empty());
  ch::Options early;
  // start is inclusive: the result at message 2 is planned with 2 and passed over with 3.
  early.start = 2;
  EXPECT_EQ(ch::plan(body, early).size(), 1u);
  // A result after the cutoff stays: human turns at 0, 4 and 6, result at 5.
  Json after = body;
  JsonArray& list = messages(after).as_array();
  // The result moves from 2 to 5 while its call stays at 1. The tool name can still be found, so
  // the place behind the cutoff at message 4 is what keeps the result.
  list[5] = result("t1", l);
  list[2] = assistant("plain");
  EXPECT_TRUE(ch::plan(after).empty());
}

// Twenty eligible results, the first at index 2: only the first eight go,
// skipped messages do not count towards them, and equal texts share a handle.
Json many_results(int count, bool equal) {
  // Call i stands at message 1 + 2i and its result at 2 + 2i, so twenty results fill the even
  // places from 2 to 40. The four messages added at the end put all of them before the cutoff.
  JsonArray list{user("collect notes")};
  for (int i = 0; i < count; ++i) {
    const std::string id = "t" + std::to_string(i);
    list.push_back(call(id, "Bash"));
    // The salt ends every line with a letter of its own for each result, which makes the texts and
    // so the handles differ. It stays a lower-case letter for counts up to 26.
    list.push_back(result(id, notes(equal ? "" : " " + std::string(1, static_cast<char>('a' + i)))));
  }
  list.push_back(assistant("done"));
  list.push_back(user("next"));
  list.push_back(assistant("ok"));
  list.push_back(user("which note mentions zebra?"));
  return Json::object({{"messages", Json(std::move(list))}});
}

TEST(ColdHistory, AtMostEightInSlotOrder) {
  const Json body = many_results(20, false);
  std::vector<std::size_t> got;
  for (const ch::ConstEntry& e : ch::plan(body)) got.push_back(e.index);
  EXPECT_EQ(got, (std::vector<std::size_t>{2, 4, 6, 8, 10, 12, 14, 16}));
  ch::Options skip;
  skip.skip_indices = {4, 6};
  got.clear();
  for (const ch::ConstEntry& e : ch::plan(body, skip)) got.push_back(e.index);
  // With 4 and 6 skipped the pass goes on to 18 and 20 and still finds eight, so the limit counts
  // planned entries and not the results looked at.
  EXPECT_EQ(got, (std::vector<std::size_t>{2, 8, 10, 12, 14, 16, 18, 20}));
}

TEST(ColdHistory, NoCostlyTestStartsAfterTheDeadline) {
  const Json body = many_results(6, false);
  int asked = 0;
  ch::Options options;
  // The clock is asked once before each candidate. The first two answers are false and the third
  // is true, so two of the six results are planned, and those already found are kept.
  options.expired = [&] { return ++asked > 2; };
  EXPECT_EQ(ch::plan(body, options).size(), 2u);
  options.expired = [] { return true; };
  EXPECT_TRUE(ch::plan(body, options).empty());
}

TEST(ColdHistory, ApplyStoresFirstAndReplacesWhatCameBack) {
  const Json body = many_results(3, false);
  const Json before = body;
  MemoryDurable store;
  const ch::Applied applied = ch::apply(body, DurablePair{&store, "t1"});
  EXPECT_EQ(body, before);
  ASSERT_TRUE(applied.body);
  ASSERT_EQ(applied.changes.size(), 3u);
  // Three texts go to the store in a single call.
  EXPECT_EQ(store.store_calls, 1);
  for (const ch::Change& change : applied.changes) {
    const Json& block = applied.body->at("messages").at(change.index).at("content").at(0);
    const std::string& wire = block.at("content").as_string();
    const std::string original = body.at("messages").at(change.index).at("content").at(0).at("content").as_string();
    // rfind with position 0 can match only at the start, so this tests that the new text begins
    // with the marker line.
    EXPECT_EQ(wire.rfind(ch::marker_line(handle_of(original)), 0), 0u);
    // Everything but the text is as it came.
    EXPECT_EQ(store.stored("t1", {handle_of(original)}).at(0).second, original);
    // The keys are collected in the order they are stored, so the comparison fixes their order as
    // well as their names.
    std::vector<std::string> keys;
    for (const auto& [key, value] : change.record) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"encoding", "before_tokens", "after_tokens", "fidelity",
                                              "model_quality_verified"}));
    EXPECT_EQ(change.record.at("encoding"), Json("cold_history_v1"));
    EXPECT_EQ(change.record.at("fidelity"), Json("selective_recoverable"));
    EXPECT_EQ(change.record.at("model_quality_verified"), Json(false));
    EXPECT_LT(change.record.at("after_tokens").as_int(), change.record.at("before_tokens").as_int());
  }
  // Putting the originals back must give the first body again, which shows that apply changed
  // those texts and nothing else.
  Json restored = *applied.body;
  for (const ch::Change& change : applied.changes) {
    block(restored, change.index).set(
        "content", body.at("messages").at(change.index).at("content").at(0).at("content"));
  }
  EXPECT_EQ(restored, body);
}

TEST(ColdHistory, StoreFaultsLeaveTextsInFull) {
  const Json body = many_results(3, false);
  // However the store fails, the outcome is the same: no new body, no changes and store_failed
  // set, so no excerpt goes out whose original cannot be fetched.
  for (const MemoryDurable::Failure failure : {MemoryDurable::Failure::Refuse, MemoryDurable::Failure::Database,
                                               MemoryDurable::Failure::NoKey}) {
    MemoryDurable store;
    store.failure = failure;
    const ch::Applied applied = ch::apply(body, DurablePair{&store, "t1"});
    EXPECT_FALSE(applied.body);
    EXPECT_TRUE(applied.changes.empty());
    EXPECT_TRUE(applied.store_failed);
  }
  // A partial store: only the returned handles are replaced.
  MemoryDurable part;
  // Two of the three texts are kept. The results stand at 2, 4 and 6, so the last one must stay in
  // full.
  part.new_rows_per_call = 2;
  const ch::Applied some = ch::apply(body, DurablePair{&part, "t1"});
  ASSERT_EQ(some.changes.size(), 2u);
  EXPECT_EQ(some.body->at("messages").at(6), body.at("messages").at(6));
  MemoryDurable unreported;
  // The store leaves this handle out of its answer. apply goes by the handles that came back and
  // not by those it sent, so message 2 keeps its text while the other two are replaced.
  unreported.unreported = handle_of(body.at("messages").at(2).at("content").at(0).at("content").as_string());
  const ch::Applied missing = ch::apply(body, DurablePair{&unreported, "t1"});
  ASSERT_EQ(missing.changes.size(), 2u);
  EXPECT_EQ(missing.body->at("messages").at(2), body.at("messages").at(2));
}

TEST(ColdHistory, EqualTextsShareOneRow) {
  // Both results hold the same text and so the same handle, yet each place gets its own change and
  // the same replacement.
  const Json body = many_results(2, true);
  MemoryDurable store;
  const ch::Applied applied = ch::apply(body, DurablePair{&store, "t1"});
  EXPECT_EQ(applied.changes.size(), 2u);
  EXPECT_EQ(store.store_calls, 1);
  EXPECT_EQ(applied.body->at("messages").at(2).at("content").at(0).at("content"),
            applied.body->at("messages").at(4).at("content").at(0).at("content"));
}

TEST(ColdHistory, NothingPlannedCallsNoStore) {
  MemoryDurable store;
  // "short" is far below the 4,096 characters a candidate needs, so there is nothing to store and
  // the store is not called at all.
  const ch::Applied applied = ch::apply(conversation("short"), DurablePair{&store, "t1"});
  EXPECT_FALSE(applied.body);
  EXPECT_EQ(store.store_calls, 0);
}

TEST(ColdHistory, ResponsesAndChatShapes) {
  const std::string l = notes();
  // Here the list is called input, the call and its output are items of their own joined by
  // call_id, and the text sits under output. The entry's key tells apply which member to replace.
  const Json responses = Json::object(
      {{"input", Json::array({user("collect notes"),
                              Json::object({{"type", Json("function_call")}, {"call_id", Json("c1")},
                                            {"name", Json("shell")}, {"arguments", Json("{}")}}),
                              Json::object({{"type", Json("function_call_output")}, {"call_id", Json("c1")},
                                            {"output", Json(l)}}),
                              user("next"), user("which note mentions zebra?")})}});
  const std::vector<ch::ConstEntry> r = ch::plan(responses);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].key, "output");
  // In the chat shape the tool name is found in the assistant's tool_calls, under function, and
  // the output is the plain content of a message with the role tool.
  const Json chat = Json::object(
      {{"messages",
        Json::array({user("collect notes"),
                     Json::object({{"role", Json("assistant")},
                                   {"tool_calls", Json::array({Json::object(
                                                      {{"id", Json("c1")},
                                                       {"function", Json::object({{"name", Json("read")}})}})})}}),
                     Json::object({{"role", Json("tool")}, {"tool_call_id", Json("c1")}, {"content", Json(l)}}),
                     user("next"), user("which note mentions zebra?")})}});
  EXPECT_EQ(ch::plan(chat).size(), 1u);
}

}  // namespace
