/*
 * Feeds small request bodies in several conversation shapes through text_slots and pins which
 * tool-output texts come out, in what order and from which message. The helpers flatten a walk
 * into strings so that a whole pass compares as one list. The default pass yields ordinary
 * outputs, the source pass yields file reads together with their path, and outputs of protected
 * calls appear in neither. Slots are pulled one at a time with next() and refer into the Json
 * being walked, so that Json must outlive the walk, and writing through a slot changes it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/standalone/codec/transform.hpp"

namespace brindlecoast::standalone::codec {
namespace {

using core::Json;

Json body(std::string_view json) { return core::strict_loads(json); }

// "member=text" per slot, "member=text@path" in the source pass.
std::vector<std::string> walk(Json& walked, SlotOptions options = {}) {
  std::vector<std::string> out;
  TextSlots slots = text_slots(walked, std::move(options));
  // An empty optional ends the walk. A failure inside next() passes straight through here and the
  // entries gathered so far are lost, so tests that need the slots found before a failure drive
  // TextSlots by hand.
  while (auto slot = slots.next()) {
    std::string entry = slot->member + "=" + slot->text();
    if (slot->path) entry += "@" + *slot->path;
    out.push_back(entry);
  }
  return out;
}

std::vector<std::string> walk_source(Json& walked, SlotOptions options = {}) {
  // Set on the by-value copy: a source_only given by the caller is overridden, while the other
  // options go through unchanged.
  options.source_only = true;
  return walk(walked, std::move(options));
}

using Slots = std::vector<std::string>;

// Positions count from 0 over the input list. r1 is a read with a path, so SOURCE belongs to the
// source pass; p1 is protected, so its output is in neither pass. s1 gives L1 and L2, while the
// image and the numeric text 5 are passed over. zz matches no call and still counts as ordinary
// output, and the object output at 8 has no string to yield.
const char* const kResponses = R"({"input":[
  {"type":"function_call","call_id":"r1","name":"read","arguments":"{\"path\":\"a.py\"}"},
  {"type":"function_call","call_id":"p1","name":"decode_evidence","arguments":"{}"},
  {"type":"function_call","call_id":"s1","name":"shell","arguments":"{\"command\":\"ls\"}"},
  {"type":"function_call_output","call_id":"r1","output":"SOURCE"},
  {"type":"function_call_output","call_id":"p1","output":"PROTECTED"},
  {"type":"function_call_output","call_id":"s1","output":[{"type":"input_text","text":"L1"},{"type":"image"},
                                                         {"type":"text","text":"L2"},{"type":"text","text":5}]},
  {"type":"custom_tool_call_output","call_id":"zz","output":"CUSTOM"},
  {"type":"message","role":"user","content":"hello"},
  {"type":"function_call_output","output":{"not":"text"}}
]})";

// In a chat content list an input_text block does not count, so t3 gives P1 alone, unlike the
// output list in kResponses. The last message has a null call_id beside tool_call_id t2: the null
// member decides, the protected t2 is not applied, and NULLID is yielded.
const char* const kChat = R"({"messages":[
  {"role":"assistant","tool_calls":[{"id":"t1","function":{"name":"x","arguments":"{}"}},
                                    {"id":"t2","function":{"name":"decode_evidence","arguments":"{}"}},
                                    {"id":"t4","function":{"name":"read","arguments":"{\"path\":\"b.ts\"}"}}]},
  {"role":"tool","tool_call_id":"t1","content":"OUT1"},
  {"role":"tool","tool_call_id":"t2","content":"PROT"},
  {"role":"tool","tool_call_id":"t3","content":[{"type":"text","text":"P1"},{"type":"input_text","text":"no"}]},
  {"role":"tool","tool_call_id":"t4","content":"TS SOURCE"},
  {"role":"user","content":"USER"},
  {"role":"assistant","content":"ASSISTANT"},
  {"role":"tool","call_id":null,"tool_call_id":"t2","content":"NULLID"}
]})";

// u1 is answered twice and both answers are yielded. u3 is a read with a path and goes to the
// source pass; u4 also sets verbatim, which keeps its text out of both passes. A result without an
// id is ordinary output, and the type is matched by case, so Tool_result is ignored.
const char* const kAnthropic = R"({"messages":[
  {"role":"assistant","content":[
    {"type":"tool_use","id":"u1","name":"Bash","input":{"command":"ls"}},
    {"type":"tool_use","id":"u2","name":"decode_evidence","input":{}},
    {"type":"tool_use","id":"u3","name":"Read","input":{"file_path":"m.go"}},
    {"type":"tool_use","id":"u4","name":"Read","input":{"file_path":"p.rs","verbatim":true}}]},
  {"role":"user","content":[
    {"type":"tool_result","tool_use_id":"u1","content":"FIRST"},
    {"type":"tool_result","tool_use_id":"u2","content":"SECOND"},
    {"type":"tool_result","tool_use_id":"u1","content":[{"type":"text","text":"T1"},{"type":"image"},
                                                        {"type":"input_text","text":"no"}]},
    {"type":"tool_result","tool_use_id":"u3","content":"GO SOURCE"},
    {"type":"tool_result","tool_use_id":"u4","content":"PROTECTED SOURCE"},
    {"type":"tool_result","content":"NO ID"},
    {"type":"Tool_result","tool_use_id":"u1","content":"WRONG TYPE"},
    {"type":"text","text":"user words"}]}
]})";

// Strings directly inside the response object are yielded, R1 and R2, but not the number or
// anything nested in an object or list. A string part, a response that is no object and a missing
// response are passed over without failing.
const char* const kGemini = R"({"contents":[
  {"role":"model","parts":[{"functionCall":{"name":"decode_evidence","args":{}}}]},
  {"role":"user","parts":[
    {"functionResponse":{"name":"f","response":{"out":"R1","n":5,"nested":{"x":"no"},"list":["no"],"err":"R2"}}},
    "a string part",
    {"text":"hi"},
    {"functionResponse":{"name":"g","response":"not an object"}},
    {"functionResponse":{"name":"h"}}]}
]})";

TEST(TextSlots, EveryRequestShape) {
  struct Case {
    const char* name;
    const char* body;
    Slots default_pass;
    Slots source_pass;
  };
  // An input member that is null still selects the input shape, so the messages beside it are not
  // walked. A conversation that is an object instead of a list gives an empty walk, not an
  // exception.
  const std::vector<Case> cases = {
      {"responses", kResponses, {"text=L1", "text=L2", "output=CUSTOM"}, {"output=SOURCE@a.py"}},
      {"chat", kChat, {"content=OUT1", "text=P1", "content=NULLID"}, {"content=TS SOURCE@b.ts"}},
      {"anthropic", kAnthropic, {"content=FIRST", "text=T1", "content=NO ID"}, {"content=GO SOURCE@m.go"}},
      {"gemini", kGemini, {"out=R1", "err=R2"}, {}},
      {"input null hides messages", R"({"input":null,"messages":[{"role":"tool","content":"x"}]})", {}, {}},
      {"no conversation", R"({"model":"m"})", {}, {}},
      {"conversation not a list", R"({"messages":{"role":"tool","content":"x"}})", {}, {}},
  };
  for (const Case& c : cases) {
    Json walked = body(c.body);
    // Both passes can share one Json because walk only reads the texts.
    EXPECT_EQ(walk(walked), c.default_pass) << c.name;
    EXPECT_EQ(walk_source(walked), c.source_pass) << c.name;
  }
}

TEST(TextSlots, EachSlotNamesTheMessageThatHoldsIt) {
  struct Case {
    const char* name;
    const char* body;
    bool source;
    std::vector<std::size_t> positions;
  };
  // The index is that of the top-level item, not of the block inside it: L1 and L2 share 5, and
  // both Gemini strings share 1. In kChat the default pass jumps from 1 to 3 because 2 is
  // protected, and from 3 to 7 because 4 is a source read.
  const std::vector<Case> cases = {
      {"responses", kResponses, false, {5, 5, 6}},     {"responses source", kResponses, true, {3}},
      {"chat", kChat, false, {1, 3, 7}},               {"chat source", kChat, true, {4}},
      {"anthropic", kAnthropic, false, {1, 1, 1}},     {"gemini", kGemini, false, {1, 1}},
  };
  for (const Case& c : cases) {
    Json walked = body(c.body);
    SlotOptions options;
    options.source_only = c.source;
    std::vector<std::size_t> seen;
    TextSlots slots = text_slots(walked, options);
    while (auto slot = slots.next()) seen.push_back(slot->index);
    EXPECT_EQ(seen, c.positions) << c.name;
  }
}

TEST(TextSlots, RowsOfOneItemInOrder) {
  Json walked = body(R"({"input":[{"type":"function_call_output","call_id":"c","output":"A","role":"tool",
      "content":[{"type":"tool_result","content":"D"},{"type":"text","text":"B"}],
      "parts":[{"functionResponse":{"response":{"k":"C"}}}]}]})");
  // Order goes by kind of row, not by place in the document: the item's own output, then text
  // blocks, then functionResponse members, then tool_result blocks. D therefore comes last
  // although its block stands before B's.
  EXPECT_EQ(walk(walked), (Slots{"output=A", "text=B", "k=C", "content=D"}));
}

TEST(TextSlots, ProtectedItemIsPassedOverWhole) {
  // The item's own identifier names a protected call: no row is tried, not
  // even the ones that carry identifiers of their own.
  Json walked = body(R"({"messages":[
      {"role":"assistant","tool_calls":[{"id":"p","function":{"name":"decode_evidence"}}]},
      {"role":"tool","tool_call_id":"p","content":[{"type":"tool_result","tool_use_id":"free","content":"X"}],
       "parts":[{"functionResponse":{"response":{"k":"Y"}}}]},
      {"role":"tool","call_id":"p","content":"Z"}]})");
  // No call is named "free", so X would count as ordinary output if the item's own id p were not
  // checked first. The last message reaches the same rule through call_id.
  EXPECT_EQ(walk(walked), Slots{});
}

TEST(TextSlots, StartIndexAndSkippedPositions) {
  Json walked = body(kResponses);
  // Calls before the start still decide what is protected or a source read.
  EXPECT_EQ(walk(walked, {.start_index = 3}), (Slots{"text=L1", "text=L2", "output=CUSTOM"}));
  EXPECT_EQ(walk_source(walked, {.start_index = 3}), Slots{"output=SOURCE@a.py"});
  // The start is inclusive: item 6 itself is still yielded.
  EXPECT_EQ(walk(walked, {.start_index = 6}), Slots{"output=CUSTOM"});
  // The list has nine items, so 9 is one past the end; that and 1000 give an empty walk, not a
  // failure.
  EXPECT_EQ(walk(walked, {.start_index = 9}), Slots{});
  EXPECT_EQ(walk(walked, {.start_index = 1000}), Slots{});
  // Skipping works on whole items, so one position drops both L1 and L2.
  EXPECT_EQ(walk(walked, {.skip_indices = {5}}), Slots{"output=CUSTOM"});
  EXPECT_EQ(walk(walked, {.skip_indices = {6}}), (Slots{"text=L1", "text=L2"}));
  EXPECT_EQ(walk_source(walked, {.skip_indices = {3}}), Slots{});
  // The given name adds to the protected ones and does not replace them: the shell output falls
  // away, and PROTECTED from decode_evidence still stays out.
  EXPECT_EQ(walk(walked, {.protected_tools = {"shell"}}), Slots{"output=CUSTOM"});
}

TEST(TextSlots, ReplacingTheTextRewritesTheBodyAndKeepsTheWalk) {
  Json walked = body(kAnthropic);
  TextSlots slots = text_slots(walked);
  std::vector<std::string> seen;
  while (auto slot = slots.next()) {
    seen.push_back(slot->text());
    // text() is a writable reference into the body, so the old text has to be copied into seen
    // first. The rewritten string is not visited again.
    slot->text() = "<" + slot->text() + ">";
  }
  EXPECT_EQ(seen, (Slots{"FIRST", "T1", "NO ID"}));
  const auto& results = walked.at("messages").at(1).at("content");
  EXPECT_EQ(results.at(0).at("content"), Json("<FIRST>"));
  EXPECT_EQ(results.at(1).at("content"), Json("SECOND"));
  EXPECT_EQ(results.at(2).at("content").at(0).at("text"), Json("<T1>"));
  EXPECT_EQ(results.at(5).at("content"), Json("<NO ID>"));
  EXPECT_FALSE(slots.next().has_value());  // single use
}

TEST(TextSlots, NothingHappensBeforeTheFirstRequest) {
  Json not_an_object = Json::array();
  TextSlots slots = text_slots(not_an_object);  // no failure yet
  EXPECT_THROW(slots.next(), core::InvalidValue);
  // A throw ends the walk: later requests return empty and do not throw again.
  EXPECT_FALSE(slots.next().has_value());

  // The string "x" stands where a call object is expected. Calls are sorted inside next(), not in
  // text_slots, so building the walk succeeds and the first request throws before A is yielded.
  Json bad_call = body(R"({"messages":[{"role":"assistant","tool_calls":["x"]},{"role":"tool","content":"A"}]})");
  TextSlots classified_late = text_slots(bad_call);
  EXPECT_THROW(classified_late.next(), core::InvalidValue);
}

TEST(TextSlots, FailuresReachTheRequestAfterTheSlotsFoundBefore) {
  const std::vector<const char*> bodies = {
      // a list identifier on a later item
      R"({"messages":[{"role":"tool","content":"A"},{"role":"tool","tool_call_id":["x"],"content":"B"}]})",
      // an object "tool_use_id" after a good block of the same item
      R"({"messages":[{"role":"user","content":[{"type":"tool_result","content":"A"},
                                                {"type":"tool_result","tool_use_id":{"x":1},"content":"B"}]}]})",
      // a null functionResponse after a good part of the same item
      R"({"contents":[{"role":"user","parts":[{"functionResponse":{"response":{"k":"A"}}},
                                             {"functionResponse":null}]}]})",
  };
  // Each body puts the bad value behind a good one, so identifiers and parts must be checked as
  // the walk reaches them: A is delivered first and the second request throws.
  for (const char* text : bodies) {
    Json walked = body(text);
    TextSlots slots = text_slots(walked);
    auto first = slots.next();
    // Must be an ASSERT, since the next check dereferences first.
    ASSERT_TRUE(first.has_value()) << text;
    EXPECT_EQ(first->text(), "A");
    EXPECT_THROW(slots.next(), core::InvalidValue) << text;
    EXPECT_FALSE(slots.next().has_value()) << text;
  }
  // The source pass never reads functionResponse parts.
  Json gemini = body(R"({"contents":[{"role":"user","parts":[{"functionResponse":null}]}]})");
  EXPECT_EQ(walk_source(gemini), Slots{});
  // A list identifier fails even on an item with nothing to yield.
  Json quiet = body(R"({"input":[{"type":"message","call_id":[1],"role":"user","content":"x"}]})");
  EXPECT_THROW(walk(quiet), core::InvalidValue);
}

}  // namespace
}  // namespace brindlecoast::standalone::codec
