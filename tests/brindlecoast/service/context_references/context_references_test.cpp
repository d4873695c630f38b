// The envelope format, its decoding and the pass that writes envelopes.

#include "brindlecoast/service/context_references.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"

namespace {

using brindlecoast::core::Json;
using brindlecoast::core::JsonArray;
namespace refs = brindlecoast::service::context_references;

// The strict reader keeps number lexemes as written, so "1.0" and "-0" reach the decoder distinct
// from 1 and 0.
Json loads(const std::string& text) { return brindlecoast::core::strict_loads(text); }

// An Anthropic turn: the user message holding one tool_result of `id`.
Json result_turn(const std::string& id, const Json& content) {
  // The content is passed as Json and not as a string, so a test can put plain text or an envelope
  // in the same place.
  return Json::object({{"role", "user"},
                       {"content", Json::array({Json::object(
                                       {{"type", "tool_result"}, {"tool_use_id", id}, {"content", content}})})}});
}
// The id must be the one given to result_turn, since it is what ties a result to its call.
Json call_turn(const std::string& id) {
  return Json::object(
      {{"role", "assistant"},
       {"content", Json::array({Json::object({{"type", "tool_use"}, {"id", id}, {"name", "Read"},
                                              {"input", Json::object({{"file_path", "notes.txt"}})}})})}});
}
// A conversation: a user question, then per result a call and its result.
Json conversation(const std::vector<std::pair<std::string, Json>>& results) {
  // The question takes message 0 and each pair adds two more, so result n, counted from zero, sits
  // at message 2n + 2. That is where the 2, 4 and 6 used throughout the tests come from: the
  // first, second and third result.
  JsonArray messages{Json::object({{"role", "user"}, {"content", "go"}})};
  for (const auto& [id, content] : results) {
    messages.push_back(call_turn(id));
    messages.push_back(result_turn(id, content));
  }
  return Json::object({{"model", "m"}, {"messages", Json(std::move(messages))}});
}

// Builds the name under which a result is cited: the call id, "@", then the JSON path of its text
// without spaces. hint("t", 2) gives t@["messages",2,"content",0,"content"]. The message number is
// part of the name, so a result that moves in the conversation gets another hint.
std::string hint(const std::string& id, std::size_t message) {
  return id + "@[\"messages\"," + std::to_string(message) + ",\"content\",0,\"content\"]";
}

// The digest covers the whole source text, not only the range cited. The range is half open: 1 to
// 3 of "xyz" is "yz". Both ends are Json so that cases can pass a boolean or a float.
Json reference(const std::string& source, const std::string& call, const Json& start, const Json& end) {
  return Json::object({{"source", refs::sha(source)}, {"call", call}, {"start", start}, {"end", end}});
}

// The sha256 member is the digest of the text that the parts must restore to, not of the envelope.
// Passing a target that the parts do not produce is how a case provokes a mismatch.
std::string envelope_text(const std::string& target, JsonArray parts) {
  return brindlecoast::core::dumps(Json::object({{"format", refs::VERSION},
                                                 {"decode", refs::INSTRUCTION},
                                                 {"sha256", refs::sha(target)},
                                                 {"parts", Json(std::move(parts))}}));
}

// An empty string means that decoding succeeded. Only InvalidValue is caught; another kind of
// exception fails the test.
std::string failure_of(const Json& body) {
  try {
    refs::decode(body);
  } catch (const brindlecoast::core::InvalidValue& e) {
    return e.what();
  }
  return "";
}

// Reads the first block of the message and expects its content to be a string, which holds for the
// turns made by result_turn.
std::string tool_text(const Json& body, std::size_t message) {
  return body.at("messages").at(message).at("content").at(0).at("content").as_string();
}

TEST(ContextReferencesDecode, AReferenceCopiesARangeOfAnEarlierResult) {
  // The literal "ab" followed by characters 1 to 3 of "xyz", which are "yz", gives the target
  // "abyz".
  const std::string wrapped = envelope_text("abyz", {Json("ab"), reference("xyz", hint("t", 2), Json(1), Json(3))});
  const Json body = conversation({{"t", Json("xyz")}, {"u", Json(wrapped)}});
  const Json decoded = refs::decode(body);
  EXPECT_EQ(tool_text(decoded, 4), "abyz");
  EXPECT_EQ(tool_text(body, 4), wrapped);  // the input is untouched

  // With the order reversed, the envelope is at message 2 and its source at message 4. Sources
  // must come earlier, so the hint names a real result and is still refused.
  const Json swapped = conversation({{"u", Json(envelope_text("abyz", {Json("ab"), reference("xyz", hint("t", 4),
                                                                                                Json(1), Json(3))}))},
                                     {"t", Json("xyz")}});
  EXPECT_EQ(failure_of(swapped), "missing or forward source reference");

  const Json fractional = conversation(
      {{"t", Json("xyz")},
       {"u", Json(envelope_text("abyz", {Json("ab"), reference("xyz", hint("t", 2), loads("1.0"), Json(3))}))}});
  // 1.0 equals 1 as a number, but an offset has to be written as an integer.
  EXPECT_EQ(failure_of(fractional), "invalid source range");
}

TEST(ContextReferencesDecode, RestoreRefusesEachBrokenPiece) {
  const std::string source = "0123456789";
  const std::string call = hint("t", 2);
  const std::string digest = refs::sha(source);
  const auto with_parts = [&](const std::string& target, JsonArray parts) { return envelope_text(target, parts); };
  // Keeps the digest and the hint valid, so that a case built with it can only go wrong in its
  // range or its target.
  const auto ref = [&](const Json& start, const Json& end) { return reference(source, call, start, end); };
  struct Case {
    std::string name;
    std::string envelope;
    // An empty message marks a row that must succeed; the restored text is then the one compared.
    std::string message;  // empty: restores to `restored`
    std::string restored;
  };
  // The parts are empty strings that would restore correctly to the empty target, so the count of
  // 65 is the only thing wrong. The 64 below are the largest number accepted.
  JsonArray many(65, Json(""));
  JsonArray full(64, Json("a"));
  // Written by hand because envelope_text can only produce the four regular members. The digest
  // and parts are valid, which leaves the fifth member as the sole reason to refuse.
  const std::string extra = R"({"format":"pelmora.context_refs.v1","decode":")" + std::string(refs::INSTRUCTION) +
                            R"(","sha256":")" + refs::sha("a") + R"(","parts":["a"],"x":1})";
  const std::string wrong_decode =
      R"({"format":"pelmora.context_refs.v1","decode":"read it","sha256":")" + refs::sha("a") + R"(","parts":["a"]})";
  // The digest has the right value and differs only in letter case, so the row shows that lower
  // case is required.
  std::string upper = refs::sha("a");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Varies the digest alone; the part "a" stays in step with the valid digest of "a".
  const auto digest_case = [&](const std::string& sha256) {
    return R"({"format":"pelmora.context_refs.v1","decode":")" + std::string(refs::INSTRUCTION) + R"(","sha256":")" +
           sha256 + R"(","parts":["a"]})";
  };
  // The source has 10 characters, so an end of 10 is accepted and 11 is past it. The range 3 to 10
  // yields "3456789", while 0 to 2 yields "01" and misses the target "x". The two long calls show
  // the order of checks: 1025 characters fail as an identity, whereas 1024 pass that check and
  // fail later because no source has such a hint.
  const std::vector<Case> cases = {
      {"extra member", extra, "invalid context reference envelope", ""},
      {"other instruction", wrong_decode, "invalid context reference envelope", ""},
      {"upper-case digest", digest_case(upper), "invalid target digest", ""},
      {"short digest", digest_case(refs::sha("a").substr(1)), "invalid target digest", ""},
      {"no parts", with_parts("", {}), "invalid context reference parts", ""},
      {"65 parts", with_parts("", many), "invalid context reference parts", ""},
      {"64 parts", with_parts(std::string(64, 'a'), full), "", std::string(64, 'a')},
      {"number part", with_parts("1", {Json(1)}), "invalid source reference", ""},
      {"reference with a fifth member",
       with_parts("1", {Json::object({{"source", digest}, {"call", call}, {"start", 1}, {"end", 2}, {"x", 0}})}),
       "invalid source reference", ""},
      {"call of 1025 characters",
       with_parts("1", {Json::object({{"source", digest}, {"call", std::string(1025, 'c')}, {"start", 1}, {"end", 2}})}),
       "invalid source identity", ""},
      {"call of 1024 characters",
       with_parts("1", {Json::object({{"source", digest}, {"call", std::string(1024, 'c')}, {"start", 1}, {"end", 2}})}),
       "missing or forward source reference", ""},
      {"empty range", with_parts("", {ref(Json(3), Json(3))}), "invalid source range", ""},
      {"past the end", with_parts("", {ref(Json(3), Json(11))}), "invalid source range", ""},
      {"to the end", with_parts("3456789", {ref(Json(3), Json(10))}), "", "3456789"},
      {"minus zero", with_parts("0", {ref(loads("-0"), Json(1))}), "invalid source range", ""},
      {"boolean start", with_parts("1", {ref(Json(true), Json(2))}), "invalid source range", ""},
      {"wrong target", with_parts("x", {ref(Json(0), Json(2))}), "context reference target mismatch", ""},
      {"literals only", with_parts("ab", {Json("a"), Json(""), Json("b")}), "", "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The source is message 2, as its hint says, and the envelope under test is message 4.
    const Json body = conversation({{"t", Json(source)}, {"u", Json(c.envelope)}});
    if (c.message.empty()) {
      EXPECT_EQ(tool_text(refs::decode(body), 4), c.restored);
    } else {
      EXPECT_EQ(failure_of(body), c.message);
    }
  }
}

TEST(ContextReferencesDecode, ASourceWhoseTextChangedIsAVersionMismatch) {
  refs::Anchors anchors;
  // The anchor is filed under the digest of "abc" but holds "abd". The lookup by key succeeds, so
  // the difference shows only when the stored text is compared with the digest it was filed under.
  // Decoding a conversation would file a text under its own digest, which is why the anchor is
  // added by hand.
  refs::add_anchor(anchors, {refs::sha("abc"), "t@x"}, 0, "abd");
  const Json value = loads(envelope_text("b", {Json::object({{"source", refs::sha("abc")}, {"call", "t@x"},
                                                             {"start", 1}, {"end", 2}})}));
  try {
    refs::restore(value, anchors, 1);
    FAIL();
  } catch (const brindlecoast::core::InvalidValue& e) {
    EXPECT_STREQ(e.what(), "source version mismatch");
  }
}

TEST(ContextReferencesDecode, OffsetsCountCodePoints) {
  // Five code points in ten bytes, so byte offsets and character offsets differ from the second
  // character on. Characters 1 to 4 are the emoji, "b" and U+2028. The literal is split after the
  // escapes because a hex escape takes in as many hex digits as follow, and "b" and "c" are hex
  // digits.
  const std::string source = "a\xF0\x9F\x98\x80" "b\xE2\x80\xA8" "c";  // a 😀 b U+2028 c
  const std::string wrapped = envelope_text("\xF0\x9F\x98\x80" "b\xE2\x80\xA8", {reference(source, hint("t", 2), Json(1), Json(4))});
  EXPECT_EQ(tool_text(refs::decode(conversation({{"t", Json(source)}, {"u", Json(wrapped)}})), 4),
            "\xF0\x9F\x98\x80" "b\xE2\x80\xA8");
  // A restored text is a source in its own right, under its own slot.
  const std::string again = envelope_text("b", {reference("\xF0\x9F\x98\x80" "b\xE2\x80\xA8", hint("u", 4), Json(1), Json(2))});
  // The third result cites the second one by its restored text and not by its envelope: character
  // 1 to 2 of that text is "b". Decoding therefore has to go through the messages in order and
  // register what it restores.
  EXPECT_EQ(tool_text(refs::decode(conversation({{"t", Json(source)}, {"u", Json(wrapped)}, {"v", Json(again)}})), 6), "b");
}

TEST(ContextReferencesDecode, BudgetsAndWhatIsNotAnEnvelope) {
  const Json plain = conversation({{"t", Json("xyz")}, {"u", Json("abc")}});
  // Zero, a negative number, one above the maximum of 1048576, a boolean and a float with a whole
  // value.
  for (const char* bad : {"0", "-1", "1048577", "true", "10.0"}) {
    try {
      refs::decode(plain, {}, loads(bad));
      ADD_FAILURE() << bad;
    } catch (const brindlecoast::core::InvalidValue& e) {
      EXPECT_STREQ(e.what(), "invalid context expansion budget") << bad;
    }
  }
  EXPECT_EQ(refs::decode(plain, {}, Json(1048576)), plain);
  // The two results hold 3 characters each, so 6 is just enough and 5, tried next, is not.
  // Ordinary results count against the budget as well as restored ones.
  EXPECT_EQ(refs::decode(plain, {}, Json(6)), plain);
  try {
    refs::decode(plain, {}, Json(5));
    FAIL();
  } catch (const brindlecoast::core::InvalidValue& e) {
    EXPECT_STREQ(e.what(), "context history expansion limit");
  }
  // An envelope passing what is left of the budget fails as an expansion.
  const Json wrapped = conversation(
      {{"t", Json("xyz")}, {"u", Json(envelope_text("xyz", {reference("xyz", hint("t", 2), Json(0), Json(3))}))}});
  // The plain "xyz" uses 3 of the 5 characters and leaves 2, while the envelope would restore 3.
  // The message differs from the one for plain history above.
  try {
    refs::decode(wrapped, {}, Json(5));
    FAIL();
  } catch (const brindlecoast::core::InvalidValue& e) {
    EXPECT_STREQ(e.what(), "context reference expansion limit");
  }
  // Texts that are not envelopes stay as they are.
  const std::string valid = envelope_text("xyz", {reference("xyz", hint("t", 2), Json(0), Json(3))});
  // A member name given twice disqualifies the text, even though both copies agree.
  const std::string repeated = R"({"format":"pelmora.context_refs.v1","format":"pelmora.context_refs.v1"})";
  // The format member comes after more than 160 characters of padding, and the text is then
  // treated as ordinary content.
  const std::string late = "{\"pad\":\"" + std::string(160, 'p') + "\",\"format\":\"pelmora.context_refs.v1\"}";
  for (const std::string& text : {" " + valid, repeated, late}) {
    const Json body = conversation({{"t", Json("xyz")}, {"u", Json(text)}});
    // Being no envelope is not an error: the text passes through, which matters because a tool may
    // return something that merely resembles one.
    EXPECT_EQ(refs::decode(body), body);
    EXPECT_FALSE(refs::envelope(text).has_value());
  }
  // Shows that the same text is recognised without the leading space, so the space alone made the
  // difference above.
  EXPECT_TRUE(refs::envelope(valid).has_value());
}

TEST(ContextReferencesSlots, HintsNameEverySlotByCallAndPath) {
  // The three messages cover a list of text blocks, a null id and an overlong id. A list gives one
  // slot per block, with the block's position in the path; null is written as None; and 200
  // characters of id are cut to 128.
  Json body = loads(R"({"messages":[
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"T","content":[
       {"type":"text","text":"a"},{"type":"text","text":"b"}]}]},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":null,"content":"c"}]},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":")" + std::string(200, 'i') + R"(","content":"d"}]}]})");
  const std::vector<refs::Slot> found = refs::slots(body);
  // Two blocks plus two plain contents make 4. ASSERT ends the test here if the count is off,
  // before the elements are indexed.
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].hint, "T@[\"messages\",0,\"content\",0,\"content\",0,\"text\"]");
  EXPECT_EQ(found[1].hint, "T@[\"messages\",0,\"content\",0,\"content\",1,\"text\"]");
  EXPECT_EQ(found[2].hint, "None@[\"messages\",1,\"content\",0,\"content\"]");
  EXPECT_EQ(found[3].hint, std::string(128, 'i') + "@[\"messages\",2,\"content\",0,\"content\"]");
  EXPECT_EQ(found[3].index, 2u);
  // text() refers into the body, so writing through the slot edits the conversation itself. Slots
  // are usable only while that body exists and its structure is left as it was.
  found[3].text() = "changed";
  EXPECT_EQ(body.at("messages").at(2).at("content").at(0).at("content").as_string(), "changed");

  Json gemini = loads(R"({"contents":[{"role":"user","parts":[{"functionResponse":{"name":"f","response":{"out":"x"}}}]}]})");
  const std::vector<refs::Slot> g = refs::slots(gemini);
  ASSERT_EQ(g.size(), 1u);
  // This result has no id, and "tool" stands in its place. The path runs down to the string inside
  // the response object.
  EXPECT_EQ(g[0].hint, "tool@[\"contents\",0,\"parts\",0,\"functionResponse\",\"response\",\"out\"]");

  // The codec reads "input" although it is no array: nothing is selected.
  Json odd = conversation({{"t", Json("xyz")}});
  odd.as_object().set("input", Json("not a list"));
  // The messages still hold a result, so the empty list comes from the added member and not from a
  // lack of content.
  EXPECT_TRUE(refs::slots(odd).empty());

  // A protected call's result is no slot: neither counted nor a source.
  Json chat = loads(R"({"messages":[
    {"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"name":"secret","arguments":"{}"}}]},
    {"role":"tool","tool_call_id":"c1","content":"hidden"},
    {"role":"tool","tool_call_id":7,"content":"seen"}]})");
  // The protected list holds function names, while the result carries only the call id. The name
  // has to be found through the earlier assistant message: c1 leads to "secret", which hides the
  // result.
  const std::vector<refs::Slot> chat_slots = refs::slots(chat, {"secret"});
  ASSERT_EQ(chat_slots.size(), 1u);
  // A numeric id is written out as text, and the path keeps the message's real position, 2,
  // although the one before it was skipped.
  EXPECT_EQ(chat_slots[0].hint, "7@[\"messages\",2,\"content\"]");
}

TEST(ContextReferencesSlots, ADeeplyNestedBodyComesBackUnchanged) {
  Json deep = Json("leaf");
  // At 100000 levels, a walk that recursed once per level could exhaust the stack. Moving the
  // value into its wrapper avoids copying the growing nest on each turn.
  for (int i = 0; i < 100000; ++i) {
    JsonArray wrapper;
    wrapper.push_back(std::move(deep));
    deep = Json(std::move(wrapper));
  }
  Json body = conversation({{"t", Json("xyz")}});
  body["messages"].as_array().push_back(std::move(deep));
  // The nested array stands as a message of its own and offers no slot, without hiding the
  // ordinary result before it.
  EXPECT_EQ(refs::slots(body).size(), 1u);
  EXPECT_EQ(refs::decode(body), body);
  EXPECT_FALSE(refs::apply(body).body.has_value());
}

// ---- The pass ----------------------------------------------------------------

// A text of `lines` lines of 64 characters, different for every seed.
std::string block(int seed, int lines) {
  std::string out;
  for (int i = 0; i < lines; ++i) {
    // The 64 digits of the digest are cut to 63 to make room for the newline. Offsets are then
    // easy to work out: line n starts at 64n, and 40 lines are 2560 characters. The output is the
    // same on every run.
    out += brindlecoast::core::sha256_hex(std::to_string(seed) + ":" + std::to_string(i)).substr(0, 63) + "\n";
  }
  return out;
}

// Requires that the pass rewrote something; callers check result.body first.
Json decoded(const refs::ApplyResult& result) { return refs::decode(*result.body); }

// The pass on a clock that stands still, so that a loaded machine never runs
// its 50 ms out in the middle of a case; only ThePassStopsAtItsDeadline is
// about the deadline, and it brings its own clock.
refs::ApplyResult run_pass(const Json& body, refs::ApplyOptions options = {}) {
  static const brindlecoast::core::ManualClock frozen;
  // Options are taken by value, so the caller's copy keeps its null clock. A clock that the caller
  // did set is left in place.
  if (options.clock == nullptr) options.clock = &frozen;
  return refs::apply(body, options);
}

TEST(ContextReferencesApply, AWholeRepeatBecomesOneReferenceAndDecodesBack) {
  const std::string text = block(1, 40);
  const Json body = conversation({{"a", Json(text)}, {"b", Json(text)}, {"c", Json(text)}});
  const Json before = body;
  const refs::ApplyResult result = run_pass(body);
  ASSERT_TRUE(result.body.has_value());
  // The pass returns a new body and must leave its input alone.
  EXPECT_EQ(body, before);
  // Three copies give two changes, since the first one stays as the source.
  ASSERT_EQ(result.changes.size(), 2u);
  const std::string head =
      R"({"encoding":"context_reference_v1","fidelity":"context_exact","optimizer_version":"pelmora.context_refs.v1","before_tokens":)";
  // Only the start is compared, because the token counts that follow depend on the text.
  EXPECT_EQ(brindlecoast::core::dumps(result.changes[0]).substr(0, head.size()), head);
  EXPECT_NE(brindlecoast::core::dumps(result.changes[0]).find(R"(,"message_index":4})"), std::string::npos);
  EXPECT_EQ(result.changes[0].at("message_index").as_int(), 4);
  // The third copy refers to the first: a rewritten slot is no source.
  for (std::size_t message : {4u, 6u}) {
    const Json wrapped = loads(tool_text(*result.body, message));
    // One part and an end of 2560, the full length of the text, mean that the copy was replaced as
    // a whole with no literals around it.
    ASSERT_EQ(wrapped.at("parts").size(), 1u);
    EXPECT_EQ(wrapped.at("parts").at(0).at("call").as_string(), hint("a", 2));
    EXPECT_EQ(wrapped.at("parts").at(0).at("end").as_int(), static_cast<std::int64_t>(text.size()));
  }
  EXPECT_EQ(decoded(result), body);
}

TEST(ContextReferencesApply, LimitsOnWhatIsRewritten) {
  const std::string text = block(2, 40);
  // Before start_index the repeat stays, yet serves as a source.
  {
    refs::ApplyOptions o;
    // The copies are at messages 2, 4 and 6. The one at 4 lies before index 5 and keeps its text;
    // the one at 6 is rewritten.
    o.start_index = 5;
    const refs::ApplyResult result =
        run_pass(conversation({{"a", Json(text)}, {"b", Json(text)}, {"c", Json(text)}}), o);
    ASSERT_TRUE(result.body.has_value());
    EXPECT_EQ(tool_text(*result.body, 4), text);
    EXPECT_EQ(loads(tool_text(*result.body, 6)).at("parts").at(0).at("call").as_string(), hint("a", 2));
  }
  // Two copies in one message never refer to each other.
  {
    Json body = conversation({{"a", Json(text)}});
    // Puts a second result with the same text into message 2. A source has to come from an earlier
    // message, and here there is none.
    body["messages"].as_array()[2]["content"].as_array().push_back(
        Json::object({{"type", "tool_result"}, {"tool_use_id", "b"}, {"content", text}}));
    EXPECT_FALSE(run_pass(body).body.has_value());
  }
  // 1023 characters are never rewritten; 1024 are.
  for (std::size_t size : {1023u, 1024u}) {
    // 20 lines give 1280 characters, enough to cut either length from. The two runs differ by a
    // single character.
    const std::string cut = block(3, 20).substr(0, size);
    const refs::ApplyResult result = run_pass(conversation({{"a", Json(cut)}, {"b", Json(cut)}}));
    EXPECT_EQ(result.body.has_value(), size == 1024u) << size;
  }
  // No budget, or eligible texts above the total: nothing is done.
  {
    refs::ApplyOptions o;
    o.budget_ms = 0;
    EXPECT_FALSE(run_pass(conversation({{"a", Json(text)}, {"b", Json(text)}}), o).body.has_value());
    // Together with the two copies, the filler brings the total to exactly MAX_TOTAL, which is
    // still accepted. One more "f" passes it, and then nothing is rewritten, not even the repeat
    // that fitted before.
    const std::string filler(refs::MAX_TOTAL - 2 * text.size(), 'f');
    EXPECT_TRUE(run_pass(conversation({{"a", Json(text)}, {"b", Json(text)}, {"f", Json(filler)}})).body.has_value());
    EXPECT_FALSE(run_pass(conversation({{"a", Json(text)}, {"b", Json(text)}, {"f", Json(filler + "f")}}))
                     .body.has_value());
  }
  // 4,096 lines are read; 4,097 are neither rewritten nor a source.
  for (int count : {4096, 4097}) {
    std::string lines;
    // Three characters a line make more than 12,000 in all, far above the 1024 minimum, so only
    // the number of lines can decide the outcome.
    for (int i = 0; i < count; ++i) lines += std::to_string(i % 10) + "\r\n";
    const refs::ApplyResult result = run_pass(conversation({{"a", Json(lines)}, {"b", Json(lines)}}));
    EXPECT_EQ(result.body.has_value(), count == 4096) << count;
  }
}

TEST(ContextReferencesApply, RepeatedRunsOfLinesBecomeReferencesAmongLiterals) {
  const std::string first = block(4, 60);
  // The second result: a new head, lines 10-49 of the first with one line
  // changed in the middle, a new tail.
  const auto lines_of = [](const std::string& text) {
    // Splits after each newline and keeps it, so that joining the pieces gives the text back. The
    // text must end in a newline, as those from block do; otherwise the loop would not end.
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at) + 1;
      out.push_back(text.substr(at, end - at));
      at = end;
    }
    return out;
  };
  const std::vector<std::string> source = lines_of(first);
  std::string second = block(5, 3);
  for (int i = 10; i < 50; ++i) second += i == 30 ? std::string("changed line\n") : source[static_cast<std::size_t>(i)];
  second += block(6, 2);
  const Json body = conversation({{"a", Json(first)}, {"b", Json(second)}});
  const refs::ApplyResult result = run_pass(body);
  ASSERT_TRUE(result.body.has_value());
  const Json wrapped = loads(tool_text(*result.body, 4));
  const Json& parts = wrapped.at("parts");
  // Head, first run, changed line, second run and tail. The neighbouring new lines must be merged
  // into one literal, or there would be more parts.
  ASSERT_EQ(parts.size(), 5u) << brindlecoast::core::dumps(parts);
  EXPECT_TRUE(parts.at(0).is_string());
  // Offsets count from the start of the source and not of the rewritten text: the run covers 640
  // to 1920, and the next one resumes at 1984, after the 64 characters of the source line that was
  // changed.
  EXPECT_EQ(parts.at(1).at("start").as_int(), 10 * 64);
  EXPECT_EQ(parts.at(1).at("end").as_int(), 30 * 64);
  EXPECT_EQ(parts.at(2).as_string(), "changed line\n");
  EXPECT_EQ(parts.at(3).at("start").as_int(), 31 * 64);
  EXPECT_TRUE(parts.at(4).is_string());
  EXPECT_EQ(decoded(result), body);

  // A run under 512 characters stays literal: 7 lines of 64 are 448.
  std::string short_run = block(7, 20);
  // The text has 27 lines, 1728 characters, so it is long enough to be considered. The length of
  // the run is what rules it out.
  for (int i = 0; i < 7; ++i) short_run += source[static_cast<std::size_t>(i)];
  EXPECT_FALSE(run_pass(conversation({{"a", Json(first)}, {"b", Json(short_run)}})).body.has_value());
}

// A clock that moves forward by a step on every reading.
class TickingClock final : public brindlecoast::core::Clock {
 public:
  explicit TickingClock(double step) : step_(step) {}
  double wall() const noexcept override { return 0; }
  // The step is added before returning, so two successive readings always differ by one step. The
  // method is const in the interface, which is why now_ is mutable.
  double monotonic() const noexcept override { return now_ += step_; }

 private:
  double step_;
  mutable double now_ = 0;
};

TEST(ContextReferencesApply, ThePassStopsAtItsDeadline) {
  const std::string text = block(8, 40);
  const Json body = conversation({{"a", Json(text)}, {"b", Json(text)}});
  // 500 ms are held to 50: a clock moving 60 ms a reading leaves no time.
  TickingClock slow(0.060);
  refs::ApplyOptions o;
  o.budget_ms = 500;
  o.clock = &slow;
  // A single step of 60 ms already exceeds the 50 ms that count, so no body comes back. Had the
  // requested 500 ms applied, several more readings would have fitted.
  EXPECT_FALSE(run_pass(body, o).body.has_value());
  TickingClock fast(0.000001);
  o.clock = &fast;
  // At a microsecond a reading, about 50,000 readings fit in 50 ms. This shows that the same body
  // and budget do lead to a rewrite when time allows.
  EXPECT_TRUE(run_pass(body, o).body.has_value());
}

TEST(ContextReferencesApply, ALoneSurrogateEndsThePass) {
  // These three bytes spell the surrogate U+D800, which is not valid UTF-8. The 40 lines before
  // them make the text long enough to be eligible.
  const std::string text = block(9, 40) + "\xED\xA0\x80";
  // The failure leaves the pass as an exception and not as a result without a body, so a caller
  // has to expect both.
  EXPECT_THROW(run_pass(conversation({{"a", Json(text)}, {"b", Json(text)}})), brindlecoast::core::DecodeError);
}

}  // namespace
