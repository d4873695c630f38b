// Every handle the proxy sends over the recorded agent conversations comes
// back exactly through the expansion loop: the provider calls the expansion
// tool for each handle it has not asked for yet, and what the loop hands it
// is, handle by handle, the original the durable state keeps for it.

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent_replay.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/tool_loop.hpp"
#include "proxy_support.hpp"

namespace {

using namespace proxy_test;
using brindlecoast::core::loads;
namespace tool_loop = brindlecoast::service::tool_loop;

// The texts the expansion loop handed the provider: the results of the
// expansion tool's calls, in the upstream requests of a loop's later rounds.
std::vector<std::string> expansion_results(const Json& body) {
  std::vector<std::string> out;
  std::set<std::string> calls;
  const std::optional<brindlecoast::service::engine::MessageList> list =
      brindlecoast::service::engine::message_list(body);
  if (!list) return out;
  for (const Json& item : *list->items) {
    if (!item.is_object()) continue;
    const Json* content = item.find("content");
    if (content && content->is_array()) {
      for (const Json& block : content->as_array()) {
        const Json* type = block.find("type");
        if (!type || !type->is_string()) continue;
        if (type->as_string() == "tool_use" && block.at("name").as_string() == tool_loop::EXPAND_TOOL_NAME) {
          calls.insert(block.at("id").as_string());
        } else if (type->as_string() == "tool_result" && calls.contains(block.at("tool_use_id").as_string())) {
          out.push_back(block.at("content").as_string());
        }
      }
    }
    const Json* type = item.find("type");
    if (type && type->is_string() && type->as_string() == "function_call" &&
        item.at("name").as_string() == tool_loop::EXPAND_TOOL_NAME) {
      calls.insert(item.at("call_id").as_string());
    } else if (type && type->is_string() && type->as_string() == "function_call_output" &&
               calls.contains(item.at("call_id").as_string())) {
      out.push_back(item.at("output").as_string());
    }
  }
  return out;
}

// The handles a rendered expansion result names, in order.
std::vector<std::string> rendered_handles(const std::string& text) {
  std::vector<std::string> out;
  constexpr std::string_view kHead = "# pelmora:body h=";
  for (std::size_t at = text.find(kHead); at != std::string::npos; at = text.find(kHead, at + 1)) {
    if (at != 0 && text.compare(at - 2, 2, "\n\n") != 0) continue;
    const std::size_t start = at + kHead.size();
    std::size_t end = start;
    while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end]))) ++end;
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

TEST(ExpansionRecovery, EveryHandleSentOverTheCorpusComesBackExactlyThroughTheLoop) {
  std::size_t conversations_with_rounds = 0;
  for (const agent_replay::Conversation& conversation : agent_replay::corpus_conversations()) {
    SCOPED_TRACE(conversation.client + " " + conversation.name);
    Proxy proxy([](config::Config& c) {
      c.optimize = true;
      c.durable_state_enabled = true;
      c.encryption_key = brindlecoast::core::base64url_encode(std::string(32, 'e'), true);
      c.optimizer_budget_ms = 5000;  // no deadline misses under the sanitizers
    });
    proxy.app->context().store().update_policy(
        "local", policy({{"code_elision_enabled", true},
                         {"read_lifecycle_enabled", true},
                         {"sessions_enabled", true},
                         {"optimizer_patterns",
                          Json::object({{"elision_languages", Json::object({{".py", "python"},
                                                                            {".js", "javascript"},
                                                                            {".go", "go"}})}})}}));
    proxy.fake.respond([provider = std::make_shared<agent_replay::CachingProvider>()](
                           const test_support::RecordedRequest& request) { return (*provider)(request); });
    for (const agent_replay::Sent& sent : conversation.requests) {
      std::string headers = "x-pelmora-fidelity: lossy_code\r\nx-pelmora-mode-cache: 1\r\nx-pelmora-expand-loop: 1\r\n";
      for (const auto& [name, value] : sent.headers) headers += name + ": " + value + "\r\n";
      const Reply reply = proxy.call("POST", sent.path, headers, sent.body);
      EXPECT_EQ(reply.status, 200) << reply.body;
      EXPECT_TRUE(Proxy::eventually([&] { return idle(proxy); }));
    }
    // Every handle the provider was sent, and every text the loop gave back.
    std::set<std::string> sent_handles;
    std::set<std::string> returned;
    std::size_t rounds = 0;
    auto& durable = brindlecoast::service::durable::of(proxy.app->context().store());
    for (const test_support::RecordedRequest& received : proxy.fake.requests()) {
      const Json body = loads(received.body);
      for (const std::string& handle : brindlecoast::service::engine::testing::handles_in(body)) {
        sent_handles.insert(handle);
      }
      for (const std::string& result : expansion_results(body)) {
        ++rounds;
        const std::vector<std::string> handles = rendered_handles(result);
        ASSERT_FALSE(handles.empty()) << result.substr(0, 300);
        const auto originals = durable.read_elisions("local", handles);
        EXPECT_EQ(originals.size(), handles.size()) << "a handle the loop was asked for has no original";
        EXPECT_EQ(result, tool_loop::render_bodies(handles, originals));
        for (const std::string& handle : handles) {
          EXPECT_TRUE(sent_handles.contains(handle)) << handle;
          returned.insert(handle);
        }
      }
    }
    // The provider asked for every handle it was sent, and the loop gave
    // each back.
    EXPECT_EQ(returned, sent_handles);
    if (rounds > 0) ++conversations_with_rounds;
  }
  EXPECT_GT(conversations_with_rounds, 0u);
}

}  // namespace
