// The instruction dictionary on the wire.

#include "brindlecoast/service/instruction_wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"

namespace brindlecoast::service::instruction_wire {
namespace {

using core::Json;
using dialect::Provider;

// Instructions whose blocks repeat: the dictionary form pays.
std::string repetitive() {
  const std::string block =
      "Always run the full test suite before committing, and never skip a failing test without a note.";
  std::string text;
  // Each round puts the block on both sides of a numbered line, giving 24 equal copies among 12
  // sections that differ.
  for (int i = 0; i < 12; ++i) text += block + "\n\nSection " + std::to_string(i) + " applies to module m" +
                                       std::to_string(i) + ".\n\n" + block + "\n\n";
  return text;
}

TEST(InstructionWire, PrefixIsTheMarkerLineAndTheRule) {
  // The sizes are pinned because the checks below cut the wire text at 34 + 240 = 274, where the
  // JSON has to begin.
  EXPECT_EQ(MARKER.size(), 34u);
  EXPECT_EQ(RULE.size(), 240u);
  const std::string wire = encode(repetitive());
  // encode may return its input unchanged, so the test stops here before it would look for a
  // prefix in plain text.
  ASSERT_NE(wire, repetitive());
  EXPECT_EQ(wire.substr(0, 274), std::string(MARKER) + std::string(RULE));
  EXPECT_EQ(wire[274], '{');
  // A reference to entry 0 shows that the dictionary is used by at least one block.
  EXPECT_NE(wire.find("{\"ref\":0}"), std::string::npos);
}

TEST(InstructionWire, DecodeOfEncodeIsTheText) {
  // The round trip has to hold whether or not encode changed the text. The fifth entry starts with
  // MARKER but has no RULE behind it: encode leaves it alone, and decode must return it instead of
  // refusing it as broken. The last one checks that runs of blank lines and a trailing CR LF
  // survive.
  const std::vector<std::string> texts = {
      "", "short instruction", repetitive(), "unicode: \u00e9\u4e2d " + repetitive(),
      std::string(MARKER) + "already marked " + repetitive(), "x\n\n\n\ny\n\n" + repetitive() + "\r\n"};
  for (const std::string& text : texts) EXPECT_EQ(decode(encode(text)), text) << text.substr(0, 40);
  // Text carrying the marker anywhere is never encoded again.
  const std::string marked = "intro\n" + std::string(MARKER) + repetitive();
  EXPECT_EQ(encode(marked), marked);
}

TEST(InstructionWire, DecodeRefusesABrokenRepresentation) {
  // Text without the prefix comes back as it is. Once MARKER and RULE are both there, decode
  // expects JSON of its own format and throws InvalidValue for anything that fails to parse or
  // names another format.
  const std::string prefix = std::string(MARKER) + std::string(RULE);
  EXPECT_EQ(decode("plain"), "plain");
  EXPECT_THROW(decode(prefix + "not json"), core::InvalidValue);
  EXPECT_THROW(decode(prefix + R"({"format":"other"})"), core::InvalidValue);
}

TEST(InstructionWire, PrepareAnthropicRewritesTextBlocksOnly) {
  // The image block carries a text member as well, so the block's type has to decide, not the
  // presence of text.
  const Json body = Json::object(
      {{"model", "claude-x"},
       {"system", Json::array({Json::object({{"type", "text"},
                                             {"text", Json(repetitive())},
                                             {"cache_control", Json::object({{"type", "ephemeral"}})}}),
                               Json::object({{"type", "image"}, {"text", Json(repetitive())}}),
                               Json::object({{"type", "text"}, {"text", Json(repetitive())}})})},
       {"messages", Json::array({Json::object({{"role", "user"}, {"content", "hi"}})})}});
  const Json before = body;
  const Prepared out = prepare(body, Provider::anthropic, {"claude-x"});
  // The request passed in stays as it was; the rewritten one is in out.body, which is empty when
  // nothing changed.
  EXPECT_EQ(body, before);
  ASSERT_TRUE(out.body);
  // Two changes for three blocks: the first and the third, which are of type text.
  ASSERT_EQ(out.changes.size(), 2u);
  const core::JsonArray& system = out.body->at("system").as_array();
  EXPECT_TRUE(system[0].at("text").as_string().starts_with(MARKER));
  // Other members of a rewritten block pass through untouched.
  EXPECT_EQ(system[0].at("cache_control"), Json::object({{"type", "ephemeral"}}));
  EXPECT_EQ(system[1], before.at("system").as_array()[1]);
  EXPECT_EQ(decode(system[2].at("text").as_string()), repetitive());
  const Json& record = out.changes[0];
  // Three members of the record are compared in one dump: the encoding is recorded as reversible,
  // and model quality as not verified.
  EXPECT_EQ(core::dumps(Json::array({record.at("encoding"), record.at("fidelity"), record.at("model_quality_verified")})),
            R"(["instruction_dictionary_v1","reversible_instruction_encoding",false])");
  EXPECT_GT(record.at("before_tokens").as_int(), record.at("after_tokens").as_int());
}

TEST(InstructionWire, PrepareOpenAiSlots) {
  // A system message whose content is a list of parts keeps it, although the part holds the same
  // repetitive text that is rewritten where the content is a plain string.
  const Json parts = Json::array({Json::object({{"type", "text"}, {"text", Json(repetitive())}})});
  const Json body = Json::object(
      {{"model", "gpt-x"},
       {"instructions", Json(repetitive())},
       {"messages", Json::array({Json::object({{"role", "developer"}, {"content", Json(repetitive())}}),
                                 Json::object({{"role", "user"}, {"content", Json(repetitive())}}),
                                 Json::object({{"role", "assistant"}, {"content", Json(repetitive())}}),
                                 Json::object({{"role", "system"}, {"content", parts}})})},
       {"input", Json::array({Json::object({{"role", "system"}, {"content", Json(repetitive())}})})}});
  const Prepared out = prepare(body, Provider::openai, {"gpt-x"});
  ASSERT_TRUE(out.body);
  // The three are instructions, the developer message and the system entry of input. User and
  // assistant turns stay, as does the system message made of parts.
  EXPECT_EQ(out.changes.size(), 3u);
  EXPECT_TRUE(out.body->at("instructions").as_string().starts_with(MARKER));
  const core::JsonArray& messages = out.body->at("messages").as_array();
  EXPECT_TRUE(messages[0].at("content").as_string().starts_with(MARKER));
  EXPECT_EQ(messages[1], body.at("messages").as_array()[1]);
  EXPECT_EQ(messages[2], body.at("messages").as_array()[2]);
  EXPECT_EQ(messages[3].at("content"), parts);
  EXPECT_TRUE(out.body->at("input").as_array()[0].at("content").as_string().starts_with(MARKER));

  // "instructions" counts without any conversation.
  const Prepared alone =
      prepare(Json::object({{"model", "gpt-x"}, {"instructions", Json(repetitive())}}), Provider::openai, {"gpt-x"});
  EXPECT_EQ(alone.changes.size(), 1u);
}

TEST(InstructionWire, RequestsThatStayAsTheyCame) {
  const Json body = Json::object({{"model", "gpt-x"}, {"instructions", Json(repetitive())}});
  // The model is on the list here, so the provider alone keeps these requests unchanged.
  for (Provider provider : {Provider::codex, Provider::gemini}) EXPECT_FALSE(prepare(body, provider, {"gpt-x"}).body);
  EXPECT_FALSE(prepare(body, Provider::openai, {"other"}).body);
  // An empty model list enables no model; it does not stand for all of them.
  EXPECT_FALSE(prepare(body, Provider::openai, {}).body);
  // Provider and model both qualify this time, but the text is too short to gain anything, so
  // there is neither a body nor a change record.
  const Prepared plain =
      prepare(Json::object({{"model", "gpt-x"}, {"instructions", "Be brief."}}), Provider::openai, {"gpt-x"});
  EXPECT_FALSE(plain.body);
  EXPECT_TRUE(plain.changes.empty());
  // A slot the packer refuses (over its size limit) stays; the others go on.
  std::string huge(2'100'000, 'a');
  const Json mixed = Json::object(
      {{"model", "gpt-x"},
       {"instructions", Json(huge)},
       {"messages", Json::array({Json::object({{"role", "system"}, {"content", Json(repetitive())}})})}});
  const Prepared out = prepare(mixed, Provider::openai, {"gpt-x"});
  ASSERT_TRUE(out.body);
  EXPECT_EQ(out.changes.size(), 1u);
  // The 2,100,000 characters come back at full length, and the one change counted above belongs to
  // the system message.
  EXPECT_EQ(out.body->at("instructions").as_string().size(), huge.size());
}

}  // namespace
}  // namespace brindlecoast::service::instruction_wire
