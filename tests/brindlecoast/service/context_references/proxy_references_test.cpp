// Context references end to end: service/pelmora-proxy with durable state in
// front of the fake provider. A tool result repeating an earlier one reaches
// the provider as an envelope of one reference when the conversation asks for
// references; without the header it goes out as it came.

#include <gtest/gtest.h>

#include <string>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "support/fake_provider/fake_provider.hpp"
#include "support/proxy_command.hpp"
#include "support/scratch.hpp"

namespace {

using brindlecoast::core::Json;

// 2,250 bytes of a fixed pseudo-random stream in Base64, 76 characters a
// line, each line ending in a line feed.
std::string base64_lines() {
  std::string bytes;
  for (int k = 0; bytes.size() < 2250; ++k) {
    const auto digest = brindlecoast::core::sha256(std::to_string(k));
    bytes.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
  bytes.resize(2250);
  const std::string flat = brindlecoast::core::base64_encode(bytes);
  std::string out;
  for (std::size_t at = 0; at < flat.size(); at += 76) out += flat.substr(at, 76) + "\n";
  return out;
}

Json result(const std::string& id, const std::string& text) {
  return Json::object({{"role", "user"},
                       {"content", Json::array({Json::object(
                                       {{"type", "tool_result"}, {"tool_use_id", id}, {"content", text}})})}});
}
Json call(const std::string& id) {
  return Json::object(
      {{"role", "assistant"},
       {"content", Json::array({Json::object({{"type", "tool_use"}, {"id", id}, {"name", "Bash"},
                                              {"input", Json::object({{"command", "cat blob.b64"}})}})})}});
}

std::string conversation(const std::string& x) {
  return brindlecoast::core::dumps(Json::object(
      {{"model", "m"},
       {"max_tokens", 64},
       {"messages", Json::array({Json::object({{"role", "user"}, {"content", "read the blob twice"}}), call("tu1"),
                                 result("tu1", x), call("tu2"), result("tu2", x)})}}));
}


TEST(ContextReferencesProxy, ARepeatedResultGoesOutAsOneReference) {
  test_support::ScratchDir dir("pelmora-refs-");
  test_support::FakeProvider fake;
  test_support::ProxyCommand proxy(
      fake.url(), dir,
      Json::object({{"sessions_enabled", true}, {"context_reference_models", Json::array({Json("m")})}}));
  const std::string x = base64_lines();
  // The pass has a short fixed time budget; on a loaded machine it may run
  // out, and then the text goes out as it came, which is also correct. So
  // each attempt (a conversation of its own) must give one of the two
  // forms, and some attempt must give the reference.
  bool referenced = false;
  for (int attempt = 0; attempt < 5 && !referenced; ++attempt) {
    ASSERT_EQ(test_support::post_messages(
                  proxy.port(),
                  "x-pelmora-session: s1-" + std::to_string(attempt) +
                      "\r\nx-pelmora-fidelity: lossy_code\r\nx-pelmora-context-references: 1\r\n",
                  conversation(x)),
              200)
        << proxy.log();
    ASSERT_EQ(fake.requests().size(), static_cast<std::size_t>(attempt + 1));
    const Json sent = brindlecoast::core::loads(fake.requests().back().body);
    EXPECT_EQ(sent.at("messages").at(2).at("content").at(0).at("content").as_string(), x);
    const std::string second = sent.at("messages").at(4).at("content").at(0).at("content").as_string();
    if (second == x) continue;
    referenced = true;
    const Json wrapped = brindlecoast::core::strict_loads(second);
    const Json expected = Json::array({Json::object({{"source", brindlecoast::core::sha256_hex(x)},
                                                     {"call", "tu1@[\"messages\",2,\"content\",0,\"content\"]"},
                                                     {"start", 0},
                                                     {"end", static_cast<std::int64_t>(x.size())}})});
    EXPECT_TRUE(wrapped.at("parts").identical(expected)) << brindlecoast::core::dumps(wrapped);
    EXPECT_EQ(wrapped.at("sha256").as_string(), brindlecoast::core::sha256_hex(x));
  }
  EXPECT_TRUE(referenced) << proxy.log();
  const std::size_t before = fake.requests().size();

  // Another conversation without the header: the text goes out unchanged.
  ASSERT_EQ(test_support::post_messages(proxy.port(), "x-pelmora-session: s2\r\nx-pelmora-fidelity: lossy_code\r\n",
                                        conversation(x)),
            200)
      << proxy.log();
  ASSERT_EQ(fake.requests().size(), before + 1);
  const Json plain = brindlecoast::core::loads(fake.requests().back().body);
  EXPECT_EQ(plain.at("messages").at(4).at("content").at(0).at("content").as_string(), x);
}

}  // namespace
