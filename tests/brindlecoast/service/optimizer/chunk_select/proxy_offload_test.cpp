// Chunk hiding end to end: service/pelmora-proxy with durable state in front
// of tests/fake-provider, both as processes. A large tool result reaches the provider as one
// marker line when the client asks for tool recovery and the expansion loop,
// the loop answers the model's call for the marker's handle with the exact
// text, and without a durable pass the result goes out as it came.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "support/proxy_command.hpp"
#include "support/scratch.hpp"

namespace {

using brindlecoast::core::Json;
using test_support::post_messages;
using test_support::ProviderCommand;
using test_support::ProxyCommand;

// 600 lines without a final line feed: line k is the first 40 digits of the
// SHA-256 of k, its digits 0-9a-f written as consonants.
std::string consonant_log() {
  const std::string from = "0123456789abcdef";
  const std::string to = "bcdfghjklmnpqrst";
  std::string out;
  for (int k = 1; k <= 600; ++k) {
    std::string line = brindlecoast::core::sha256_hex(std::to_string(k)).substr(0, 40);
    for (char& c : line) c = to[from.find(c)];
    if (k > 1) out += "\n";
    out += line;
  }
  return out;
}

Json conversation(const std::string& output) {
  return Json::object(
      {{"model", "claude-x"},
       {"max_tokens", 64},
       {"messages",
        Json::array({Json::object({{"role", "user"}, {"content", "show me the table"}}),
                     Json::object({{"role", "assistant"},
                                   {"content", Json::array({Json::object({{"type", "tool_use"},
                                                                          {"id", "toolu_cat"},
                                                                          {"name", "Bash"},
                                                                          {"input", Json::object({{"command", "cat t"}})}})})}}),
                     Json::object({{"role", "user"},
                                   {"content", Json::array({Json::object({{"type", "tool_result"},
                                                                          {"tool_use_id", "toolu_cat"},
                                                                          {"content", output}})})}})})}});
}

// The tool result's text in a forwarded body.
std::string forwarded_result(const std::string& body) {
  const Json sent = brindlecoast::core::loads(body);
  const Json& content = sent.at("messages").at(2).at("content").at(0).at("content");
  if (content.is_string()) return content.as_string();
  return content.at(0).at("text").as_string();
}

const std::string kLossy = "x-pelmora-fidelity: lossy_code\r\nx-pelmora-tool-recovery: 1\r\nx-pelmora-expand-loop: 1\r\n";

Json text_reply(const std::string& id, const std::string& text) {
  return test_support::scripted_message(Json::array({Json::object({{"type", "text"}, {"text", text}})}), "end_turn", id);
}

TEST(ChunkOffloadProxy, ALargeResultGoesOutAsOneMarkerAndTheLoopBringsItBack) {
  test_support::ScratchDir dir("pelmora-offload-");
  const std::string output = consonant_log();
  const std::string handle = brindlecoast::core::sha256_hex(output).substr(0, 24);
  // The first turn is answered with a text; on the second the model asks
  // for the handle, and the loop's follow-up gets the final answer.
  const Json expand = test_support::scripted_message(
      Json::array({Json::object({{"type", "tool_use"}, {"id", "toolu_x"}, {"name", "pelmora_expand_code"},
                                 {"input", Json::object({{"handles", Json::array({Json(handle)})}})}})}),
      "tool_use", "msg_1");
  ProviderCommand fake(dir, Json::array({text_reply("msg_0", "looked"), expand, text_reply("msg_2", "done")}));
  ASSERT_FALSE(fake.url().empty());
  ProxyCommand proxy(fake.url(), dir, Json::object({{"code_elision_enabled", true}}));
  const std::string body = brindlecoast::core::dumps(conversation(output));

  ASSERT_EQ(post_messages(proxy.port(), kLossy, body), 200) << proxy.log() << fake.log();
  std::vector<std::string> requests = fake.bodies();
  ASSERT_EQ(requests.size(), 1u);
  const std::string wire = forwarded_result(requests[0]);
  const std::string head = "[pelmora:tool h=" + handle + " lines 1-600 of 600 hidden (~";
  ASSERT_EQ(wire.substr(0, head.size()), head) << wire.substr(0, 200);
  const std::string tail = " tokens); exact text via pelmora_expand_code]";
  ASSERT_GT(wire.size(), head.size() + tail.size());
  EXPECT_EQ(wire.substr(wire.size() - tail.size()), tail);
  const std::string count = wire.substr(head.size(), wire.size() - head.size() - tail.size());
  EXPECT_FALSE(count.empty());
  EXPECT_EQ(count.find_first_not_of("0123456789"), std::string::npos) << wire;

  ASSERT_EQ(post_messages(proxy.port(), kLossy, body), 200) << proxy.log() << fake.log();
  requests = fake.bodies();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(forwarded_result(requests[1]), wire);  // the same wire on the next turn
  const Json second = brindlecoast::core::loads(requests[2]);
  const Json& result = second.at("messages").as_array().back().at("content").at(0);
  EXPECT_EQ(result.at("tool_use_id").as_string(), "toolu_x");
  EXPECT_EQ(result.at("content").as_string(), "# pelmora:body h=" + handle + "\n" + output);
}

TEST(ChunkOffloadProxy, WithoutADurablePassTheResultGoesOutUnchanged) {
  test_support::ScratchDir dir("pelmora-offload-off-");
  ProviderCommand fake(dir, Json::array({text_reply("msg_0", "looked")}));
  ASSERT_FALSE(fake.url().empty());
  ProxyCommand proxy(fake.url(), dir, std::nullopt);
  const std::string output = consonant_log();
  ASSERT_EQ(post_messages(proxy.port(), kLossy, brindlecoast::core::dumps(conversation(output))), 200)
      << proxy.log() << fake.log();
  const std::vector<std::string> requests = fake.bodies();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(forwarded_result(requests[0]), output);
}

}  // namespace
