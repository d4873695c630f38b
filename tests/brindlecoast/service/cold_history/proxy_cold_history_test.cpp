// Cold history end to end: service/pelmora-proxy with durable state, a
// policy that enables it and the lossy headers, in front of the fake
// provider. The provider receives the excerpt with the expansion tool among
// the tools, and the loop answers the model's call for the handle with the
// exact output.

#include <gtest/gtest.h>

#include <string>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/cold_history.hpp"
#include "brindlecoast/service/cold_history/cold_history_fixture.hpp"
#include "brindlecoast/service/optimizer/prose.hpp"
#include "support/fake_provider/fake_provider.hpp"
#include "support/proxy_command.hpp"
#include "support/scratch.hpp"

namespace {

using brindlecoast::core::Json;
using test_support::post_messages;
using test_support::ProxyCommand;
using namespace cold_history_testing;

// A real proxy process stands between a client post and a fake provider, and the tests compare
// what the provider received with the original output. The main test posts one conversation three
// times: first to see the excerpt, then with scripted replies that make the model ask for the
// handle, and last to see what a fetched handle changes. The order matters, since each post builds
// on state left by the one before. The other test takes away the policy or the request header and
// expects no marker.
const std::string kHeaders =
    "x-pelmora-fidelity: lossy_code\r\nx-pelmora-expand-loop: 1\r\nx-pelmora-cold-history: 1\r\n"
    "x-pelmora-mode-cache: 1\r\n";

// The fixture supplies just the conversation; model and token limit are added to make it a
// messages request. The same output gives the same body, which lets the main test repeat one post
// unchanged.
Json request(const std::string& output) {
  Json body = conversation(output);
  body.as_object().set("model", Json("claude-x"));
  body.as_object().set("max_tokens", Json(64));
  return body;
}

std::string forwarded_result(const std::string& body) {
  const Json sent = brindlecoast::core::loads(body);
  // Message 2 holds the tool result in the fixture's conversation; the proxy must keep that
  // position, or the lookup reads something else.
  return sent.at("messages").at(2).at("content").at(0).at("content").as_string();
}

bool offers_expansion(const std::string& body) {
  const Json sent = brindlecoast::core::loads(body);
  const Json* tools = sent.find("tools");
  // A request without a tools list is a plain "no", not an error, and entries without a string
  // name are passed over.
  if (tools == nullptr) return false;
  for (const Json& tool : tools->as_array()) {
    if (const Json* name = tool.find("name"); name && name->is_string() && name->as_string() == "pelmora_expand_code") {
      return true;
    }
  }
  return false;
}

TEST(ColdHistoryProxy, TheExcerptGoesOutAndTheLoopBringsTheOutputBack) {
  // Locals are destroyed in reverse order, so the proxy goes first, while the provider it forwards
  // to and its scratch directory still exist.
  test_support::ScratchDir dir("pelmora-cold-");
  test_support::FakeProvider fake;
  ProxyCommand proxy(fake.url(), dir, Json::object({{"cold_history_enabled", true}, {"sessions_enabled", true}}));
  const std::string l = notes();
  const std::string h = brindlecoast::core::sha256_hex(l).substr(0, 24);
  const std::string body = brindlecoast::core::dumps(request(l));

  ASSERT_EQ(post_messages(proxy.port(), kHeaders, body), 200) << proxy.log();
  ASSERT_EQ(fake.requests().size(), 1u);
  const std::string first = l.substr(0, l.find('\n') + 1);
  const std::size_t zebra = l.find("zebra");
  const std::size_t begin = l.rfind('\n', zebra) + 1;
  const std::string zebra_line = l.substr(begin, l.find('\n', zebra) + 1 - begin);
  // The whole text is compared: marker line, first line of the notes, gap, then the line with
  // "zebra". An extra or missing newline would fail.
  EXPECT_EQ(forwarded_result(fake.requests()[0].body),
            brindlecoast::service::cold_history::marker_line(h) + first +
                std::string(brindlecoast::service::optimizer::prose::GAP) + zebra_line);
  EXPECT_TRUE(offers_expansion(fake.requests()[0].body));

  // The scripted model turn asks for the handle computed above, as if it had read it from the
  // marker.
  const Json call = Json::object(
      {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"model", "claude-x"},
       {"content", Json::array({Json::object({{"type", "tool_use"}, {"id", "toolu_x"}, {"name", "pelmora_expand_code"},
                                              {"input", Json::object({{"handles", Json::array({Json(h)})}})}})})},
       {"stop_reason", "tool_use"}, {"usage", Json::object({{"input_tokens", 40}, {"output_tokens", 5}})}});
  const Json answer = Json::object(
      {{"id", "msg_2"}, {"type", "message"}, {"role", "assistant"}, {"model", "claude-x"},
       {"content", Json::array({Json::object({{"type", "text"}, {"text", "line 71"}})})},
       {"stop_reason", "end_turn"}, {"usage", Json::object({{"input_tokens", 60}, {"output_tokens", 4}})}});
  // Replies are consumed in order: the tool call answers the client's post, and the text answers
  // the follow-up that the proxy sends by itself.
  fake.script(test_support::FakeReply::json(200, call));
  fake.script(test_support::FakeReply::json(200, answer));
  ASSERT_EQ(post_messages(proxy.port(), kHeaders, body), 200) << proxy.log();
  const auto requests = fake.requests();
  // One request from the first post plus two from this one makes three: the forwarded conversation
  // and the loop's follow-up with the tool result.
  ASSERT_EQ(requests.size(), 3u);
  const Json second = brindlecoast::core::loads(requests[2].body);
  const Json& result = second.at("messages").as_array().back().at("content").at(0);
  EXPECT_EQ(result.at("tool_use_id").as_string(), "toolu_x");
  // The tool result carries a header line with the handle and then the output byte for byte, under
  // the id of the call it answers.
  EXPECT_EQ(result.at("content").as_string(), "# pelmora:body h=" + h + "\n" + l);

  // The model fetched the handle: the output goes along in full from now
  // on, after the latest turn, while the excerpt's message keeps its bytes
  // (the provider's cached prefix stays).
  ASSERT_EQ(post_messages(proxy.port(), kHeaders, body), 200) << proxy.log();
  // The third post adds a single request, since the scripted tool call is used up and no loop
  // runs.
  ASSERT_EQ(fake.requests().size(), 4u);
  const Json next = brindlecoast::core::loads(fake.requests()[3].body);
  EXPECT_EQ(forwarded_result(fake.requests()[3].body), forwarded_result(fake.requests()[0].body));
  const std::string latest = brindlecoast::core::dumps(next.at("messages").as_array().back());
  // Both sides are compared in escaped JSON form. Starting at 1 drops the opening quote, and 200
  // characters cover the header line and the start of the output.
  EXPECT_NE(latest.find(brindlecoast::core::dumps(Json("# pelmora:body h=" + h + "\n" + l)).substr(1, 200)),
            std::string::npos);
  // Escaping can only lengthen the text, so l.size() characters after the opening quote stay short
  // of the closing one, which need not match.
  EXPECT_NE(brindlecoast::core::dumps(next).find(brindlecoast::core::dumps(Json(l)).substr(1, l.size())),
            std::string::npos);
}

TEST(ColdHistoryProxy, WithoutThePolicyOrTheHeaderTheOutputGoesOutInFull) {
  const std::string l = notes();
  const std::string body = brindlecoast::core::dumps(request(l));
  {
    test_support::ScratchDir dir("pelmora-cold-off-");
    test_support::FakeProvider fake;
    // The headers still ask for cold history here, but the policy enables code elision alone; the
    // request cannot turn the feature on by itself.
    ProxyCommand proxy(fake.url(), dir, Json::object({{"code_elision_enabled", true}}));
    ASSERT_EQ(post_messages(proxy.port(), kHeaders, body), 200) << proxy.log();
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].body.find("pelmora:cold-history"), std::string::npos);
  }
  {
    test_support::ScratchDir dir("pelmora-cold-noheader-");
    test_support::FakeProvider fake;
    ProxyCommand proxy(fake.url(), dir, Json::object({{"cold_history_enabled", true}, {"sessions_enabled", true}}));
    // Now the policy allows it and the cold-history header is left out. Proxy, directory and
    // provider are new in each block, so the request count starts from zero.
    ASSERT_EQ(post_messages(proxy.port(), "x-pelmora-fidelity: lossy_code\r\nx-pelmora-expand-loop: 1\r\n", body), 200)
        << proxy.log();
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].body.find("pelmora:cold-history"), std::string::npos);
  }
}

}  // namespace
