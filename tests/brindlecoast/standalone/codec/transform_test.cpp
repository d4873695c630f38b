/*
 * Checks transform end to end: it copies a request body, hands eligible tool-output texts to an
 * encoder and, where the encoder names a kind, puts the new text in the copy and appends a change
 * record with token counts. The changes and positions lists run in parallel, so entry i of
 * positions is the message of record i. A default pass over ordinary outputs comes before an
 * optional source pass over file reads. The tests pass in small encoders where the exact output
 * matters, and the last one runs the default encoder and decodes its result.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/standalone/codec/transform.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"

namespace brindlecoast::standalone::codec {
namespace {

using core::Json;

Json body(std::string_view json) { return core::strict_loads(json); }

// A chat body: a source read (b.py), a protected call, and three ordinary
// outputs.
const char* const kBody = R"({"model":"m","messages":[
  {"role":"user","content":"fix the bug"},
  {"role":"assistant","tool_calls":[{"id":"src","function":{"name":"read","arguments":"{\"path\":\"b.py\"}"}},
                                    {"id":"dec","function":{"name":"decode_evidence","arguments":"{}"}}]},
  {"role":"tool","tool_call_id":"a","content":"ENC alpha"},
  {"role":"tool","tool_call_id":"src","content":"def f(): pass"},
  {"role":"tool","tool_call_id":"dec","content":"ENC protected"},
  {"role":"tool","tool_call_id":"c","content":"plain"},
  {"role":"tool","tool_call_id":"d","content":"ENC delta","extra":1.50}
]})";

// Encodes texts that start with "ENC", leaves the others alone.
Encoded marker_encoder(std::string_view text) {
  // With a start of 0, rfind can match only at position 0, so this is a prefix test. The missing
  // kind is what tells transform to leave the text alone.
  if (text.rfind("ENC", 0) != 0) return {std::string(text), std::nullopt};
  // Drops "ENC" and the separator after it: "ENC alpha" becomes "<alpha>". A matching text needs
  // at least four characters, because substr throws when the start lies past the end.
  return {"<" + std::string(text.substr(4)) + ">", "marked"};
}

// Counts come from tokens() on both texts, so the expected records follow the token counter and
// need no fixed numbers here.
Json record(const std::string& kind, std::string_view before, std::string_view after) {
  return Json::object({{"encoding", Json(kind)},
                       {"before_tokens", Json(tokens(before))},
                       {"after_tokens", Json(tokens(after))}});
}

TEST(Transform, RewritesACopyAndRecordsEachChange) {
  const Json original = body(kBody);
  const Json pristine = original;
  TransformResult result = transform(original, {.encoder = marker_encoder});
  ASSERT_TRUE(result.body.has_value());
  EXPECT_TRUE(original.identical(pristine));  // the caller's body is untouched

  Json expected = pristine;
  // Of the tool messages 2 to 6, 3 is a source read with no source encoder set, 4 is protected,
  // and 5 comes back without a kind. That leaves 2 and 6 as the two differences from the original.
  expected["messages"].as_array()[2]["content"] = Json("<alpha>");
  expected["messages"].as_array()[6]["content"] = Json("<delta>");
  EXPECT_TRUE(result.body->identical(expected)) << core::dumps(*result.body);
  // Exact number lexemes survive the copy.
  EXPECT_EQ(core::dumps(result.body->at("messages").at(6)),
            R"({"role":"tool","tool_call_id":"d","content":"<delta>","extra":1.50})");

  // ASSERT stops the test on a wrong size, before the indexing below could run past the end.
  ASSERT_EQ(result.changes.size(), 2u);
  EXPECT_TRUE(result.changes[0].identical(record("marked", "ENC alpha", "<alpha>")));
  EXPECT_TRUE(result.changes[1].identical(record("marked", "ENC delta", "<delta>")));
  // Each record's message, for what is remembered with the message's form.
  EXPECT_EQ(result.positions, (std::vector<std::size_t>{2, 6}));
}

TEST(Transform, TokenCountsAnEncoderHandsOverAreWrittenAsTheyAre) {
  const Json original = body(kBody);
  TransformResult result = transform(original, {.encoder = [](std::string_view text) {
                                                  Encoded encoded = marker_encoder(text);
                                                  // Only alpha gets counts from the encoder. Delta
                                                  // leaves them unset, so its record must fall back to
                                                  // tokens() on the old and new text.
                                                  if (text == "ENC alpha") {
                                                    encoded.before_tokens = 1000;
                                                    encoded.after_tokens = 7;
                                                  }
                                                  return encoded;
                                                }});
  ASSERT_EQ(result.changes.size(), 2u);
  EXPECT_EQ(result.changes[0].at("before_tokens"), Json(1000));
  EXPECT_EQ(result.changes[0].at("after_tokens"), Json(7));
  EXPECT_TRUE(result.changes[1].identical(record("marked", "ENC delta", "<delta>")));
}

TEST(Transform, KindlessAnswersChangeNothing) {
  const Json original = body(kBody);
  for (std::optional<std::string> kind : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    int calls = 0;
    TransformResult result = transform(original, {.encoder = [&](std::string_view text) {
                                                    ++calls;
                                                    // The text comes back altered on each call, yet the
                                                    // body must stay identical: the kind decides whether
                                                    // a change is applied, not a comparison of the
                                                    // texts.
                                                    return Encoded{"changed " + std::string(text), kind};
                                                  }});
    // A body is returned even when nothing changed; the empty optional is the answer to an
    // exactness request.
    ASSERT_TRUE(result.body.has_value());
    EXPECT_TRUE(result.body->identical(original));
    EXPECT_TRUE(result.changes.empty());
    EXPECT_EQ(calls, 3);  // alpha, plain, delta: never the source read or the protected call
  }
}

TEST(Transform, SourcePassRunsAfterTheDefaultPassWithThePath) {
  std::vector<std::string> order;
  TransformOptions options;
  options.encoder = [&](std::string_view text) {
    order.push_back("default:" + std::string(text));
    return marker_encoder(text);
  };
  // The path comes from the arguments of the call with id src, matched to the output through
  // tool_call_id. Both lambdas append to the same list, which makes the order across the two
  // passes visible.
  options.source_encoder = [&](std::string_view text, std::string_view path) {
    order.push_back("source:" + std::string(text) + "@" + std::string(path));
    return Encoded{"def f(): ...", "elided"};
  };
  TransformResult result = transform(body(kBody), options);
  EXPECT_EQ(order, (std::vector<std::string>{"default:ENC alpha", "default:plain", "default:ENC delta",
                                             "source:def f(): pass@b.py"}));
  ASSERT_EQ(result.changes.size(), 3u);
  EXPECT_EQ(result.changes[2].at("encoding"), Json("elided"));
  // Positions follow the records, not the conversation: message 3 comes last because the source
  // pass runs second.
  EXPECT_EQ(result.positions, (std::vector<std::size_t>{2, 6, 3}));
  EXPECT_EQ(result.body->at("messages").at(3).at("content"), Json("def f(): ..."));
}

TEST(Transform, PrioritizeLargeEncodesLongestFirstWithinAPass) {
  Json original = Json::object({{"input", Json::array({})}});
  // The two equal lengths are there to show how ties are ordered.
  const std::vector<std::size_t> lengths = {500, 10000, 500, 20};
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    // The first letter identifies the text and the x's pad it to the exact length: for i = 0, "a"
    // plus 499 x's makes 500 characters.
    std::string text = std::string(1, static_cast<char>('a' + i)) + std::string(lengths[i] - 1, 'x');
    original["input"].as_array().push_back(Json::object(
        {{"type", "function_call_output"}, {"call_id", Json("c" + std::to_string(i))}, {"output", Json(text)}}));
  }
  for (bool prioritize : {false, true}) {
    std::string seen;
    TransformResult result = transform(original, {.encoder =
                                                      [&](std::string_view text) {
                                                        seen.push_back(text[0]);
                                                        return Encoded{std::string(1, text[0]), "first"};
                                                      },
                                                  .prioritize_large = prioritize});
    // By falling length the texts run 10000, 500, 500, 20, which is b, a, c, d. Of the equal pair,
    // a stays ahead of c, so ties keep the body's order.
    EXPECT_EQ(seen, prioritize ? "bacd" : "abcd");
    ASSERT_EQ(result.changes.size(), 4u);
    // Records are appended in encoding order, so the first one describes item 1 when large texts
    // go first and item 0 otherwise.
    EXPECT_EQ(result.changes[0].at("before_tokens"), Json(tokens(original.at("input").at(prioritize ? 1 : 0).at("output").as_string())));
    EXPECT_EQ(result.positions, prioritize ? (std::vector<std::size_t>{1, 0, 2, 3}) : (std::vector<std::size_t>{0, 1, 2, 3}));
  }
}

TEST(Transform, ExactnessRequestReturnsTheBodyUntouched) {
  Json original = body(kBody);
  // The request for verbatim output sits in a user message, not in an option, and it calls off the
  // whole transform: no body, no records, and the encoder is not even called.
  original["messages"].as_array()[0]["content"] = Json("show me the output verbatim");
  bool called = false;
  TransformResult result = transform(original, {.encoder = [&](std::string_view text) {
                                                  called = true;
                                                  return marker_encoder(text);
                                                }});
  EXPECT_FALSE(result.body.has_value());
  EXPECT_TRUE(result.changes.empty());
  EXPECT_FALSE(called);
}

TEST(Transform, FailuresLeaveTheTransform) {
  const Json original = body(kBody);
  const Json pristine = original;
  EXPECT_THROW(transform(original, {.encoder = [](std::string_view text) -> Encoded {
                                      // Message 5 fails after alpha in message 2 has already been
                                      // encoded, so the exception comes in the middle of a pass.
                                      // The caller's body must still match because rewrites go to
                                      // the copy.
                                      if (text == "plain") throw core::InvalidValue("encoder failed");
                                      return marker_encoder(text);
                                    }}),
               core::InvalidValue);
  EXPECT_TRUE(original.identical(pristine));
  EXPECT_THROW(transform(Json("not a body")), core::InvalidValue);
  // Here the failure comes from the walk, not the encoder: an object is not accepted as a call
  // identifier.
  EXPECT_THROW(transform(body(R"({"messages":[{"role":"tool","tool_call_id":{"x":1},"content":"ENC a"}]})"),
                         {.encoder = marker_encoder}),
               core::InvalidValue);
}

TEST(Transform, StartIndexSkipsAndProtectedToolsReachTheWalk) {
  const Json original = body(kBody);
  // Message 6 is the start itself and is still encoded, while alpha in message 2 lies before it
  // and keeps its text.
  TransformResult late = transform(original, {.encoder = marker_encoder, .start_index = 6});
  ASSERT_EQ(late.changes.size(), 1u);
  EXPECT_EQ(late.body->at("messages").at(2).at("content"), Json("ENC alpha"));

  TransformResult skipped = transform(original, {.encoder = marker_encoder, .skip_indices = {6}});
  ASSERT_EQ(skipped.changes.size(), 1u);
  EXPECT_EQ(skipped.body->at("messages").at(6).at("content"), Json("ENC delta"));

  Json named = original;
  // Gives message 1 another call, whose id matches the output in message 2. Once keep_me is
  // protected, that output drops out of the walk and delta is the one change left.
  named["messages"].as_array()[1]["tool_calls"].as_array().push_back(
      Json::object({{"id", "a"}, {"function", Json::object({{"name", "keep_me"}})}}));
  TransformResult kept = transform(named, {.encoder = marker_encoder, .protected_tools = {"keep_me"}});
  ASSERT_EQ(kept.changes.size(), 1u);
  EXPECT_EQ(kept.body->at("messages").at(2).at("content"), Json("ENC alpha"));
}

TEST(Transform, DefaultEncoderLeavesSmallTextsAndEncodesLargeJson) {
  const Json small = body(kBody);
  // With no encoder given the default one runs, and these short texts come back as they were, with
  // a body but no records.
  TransformResult untouched = transform(small);
  ASSERT_TRUE(untouched.body.has_value());
  EXPECT_TRUE(untouched.body->identical(small));
  EXPECT_TRUE(untouched.changes.empty());

  std::string rows = "[";
  for (int i = 0; i < 200; ++i) {
    // The line break and indent between rows make the layout matter: an encoding that keeps only
    // the JSON value gives back equal data but not this exact text.
    if (i > 0) rows += ",\n  ";
    rows += R"({"id": )" + std::to_string(i) + R"(, "status": "active", "owner": "team-platform"})";
  }
  rows += "]";
  Json large = Json::object(
      {{"input", Json::array({Json::object({{"type", "function_call_output"}, {"call_id", "c"}, {"output", rows}})})}});
  TransformResult encoded = transform(large);
  ASSERT_EQ(encoded.changes.size(), 1u);
  const Json& change = encoded.changes[0];
  // An applied encoding must save tokens, and the checks below tie both recorded counts to the
  // texts actually held before and after.
  EXPECT_LT(change.at("after_tokens").as_int(), change.at("before_tokens").as_int());
  const std::string& wire = encoded.body->at("input").at(0).at("output").as_string();
  EXPECT_EQ(change.at("before_tokens"), Json(tokens(rows)));
  EXPECT_EQ(change.at("after_tokens"), Json(tokens(wire)));
  // Whatever encoding won, the original comes back from the wire text: the
  // exact text from a text envelope, the same value from a JSON one.
  const Json sent = core::strict_loads(wire);
  // The json_minify result is plain JSON with no envelope around it, so parsing it is enough;
  // results of other kinds have to go through decode.
  const Json back = change.at("encoding") == Json("json_minify") ? sent : decode(sent);
  // A string means the envelope carried the text itself, which must equal rows character for
  // character. Anything else is a parsed value and is compared with the parsed rows, since the
  // spacing is not kept.
  const Json original = back.is_string() ? Json(rows) : core::strict_loads(rows);
  EXPECT_EQ(back, original) << change.at("encoding").as_string();
}

}  // namespace
}  // namespace brindlecoast::standalone::codec
