// What the provider caches stays as it was sent: real agent conversations
// (Claude Code, Codex, opencode, their request bodies as captured and cut
// short) replayed through the optimizing proxy in cache mode, with durable
// state, lossy code fidelity, stale reads and the expansion loop on, against
// a fake provider that reports prompt-cache reads the way a provider does.
// For every consecutive pair of requests the provider received in one
// conversation, every message the client sent again unchanged arrives
// unchanged; the only change allowed is the one the freeze rules leave room
// for: a stale read past the frozen messages the proxy reported. The tool
// list changes at most once, and then only by the expansion tool.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"
#include "brindlecoast/standalone/server/optimizing_rules.hpp"
#include "agent_replay.hpp"
#include "proxy_support.hpp"

namespace {

using namespace proxy_test;
using brindlecoast::core::dumps;
using brindlecoast::core::JsonArray;
using brindlecoast::core::JsonObject;
using brindlecoast::core::loads;
namespace engine = brindlecoast::service::engine;

using agent_replay::Conversation;
using agent_replay::own_header;
using agent_replay::reply_with_cache;
using agent_replay::Sent;

std::filesystem::path source_root() {
  const char* root = std::getenv("PELMORA_SOURCE_DIR");
  return root ? std::filesystem::path(root) : std::filesystem::path(".");
}

// The captures: one JSON line per request, {"path", "headers", "body"} with
// the body's exact text. A file holds one client's session; its requests
// split into conversations by model (a client's side requests, such as a
// title, go to another model).
std::vector<Conversation> captured_conversations() {
  std::vector<Conversation> out;
  const std::filesystem::path folder = source_root() / "tests" / "data" / "cache_pairs";
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const std::filesystem::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::map<std::string, Conversation> by_model;
    std::vector<std::string> order;
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      const Json record = loads(line);
      Sent sent;
      sent.path = record.at("path").as_string();
      for (const auto& [name, value] : record.at("headers").as_object()) {
        if (!own_header(name)) sent.headers.emplace_back(name, value.as_string());
      }
      sent.body = record.at("body").as_string();
      const std::string model = loads(sent.body).at("model").as_string();
      if (!by_model.contains(model)) {
        order.push_back(model);
        by_model[model].name = file.stem().string() + " " + model;
      }
      by_model[model].requests.push_back(std::move(sent));
    }
    for (const std::string& model : order) out.push_back(std::move(by_model[model]));
  }
  return out;
}

const JsonArray* messages_of(const Json& body) {
  const std::optional<engine::MessageList> list = engine::message_list(body);
  return list ? list->items : nullptr;
}

// Where two outbound forms of one message may differ: past the messages
// frozen for the later request, a read the later request marks stale.
bool allowed_change(std::size_t index, std::size_t frozen, const Json& before, const Json& after) {
  const std::string was = dumps(before);
  const std::string now = dumps(after);
  return index >= frozen && now.find("pelmora:stale-read") != std::string::npos &&
         was.find("pelmora:stale-read") == std::string::npos;
}

// The names of a body's tools, in order.
std::vector<std::string> tool_names(const Json& body) {
  std::vector<std::string> names;
  const Json* tools = body.find("tools");
  if (!tools || !tools->is_array()) return names;
  for (const Json& tool : tools->as_array()) {
    const Json* function = tool.find("function");
    const Json* name = function && function->is_object() ? function->find("name") : tool.find("name");
    names.push_back(name && name->is_string() ? name->as_string() : "");
  }
  return names;
}

// A conversation in the shape the stale-read pass knows from the start:
// src/a.py read, then edited on the next turn, before the provider has
// reported any cache read, so that read may go stale there (and the
// expansion tool joins); then src/b.py read, a command run, and src/b.py
// edited two turns after its read, by when the provider has reported
// caching it, so that read must stay as it went out.
Conversation read_edit_read() {
  auto call = [](const std::string& id, const std::string& name, Json input) {
    return Json::object(
        {{"role", "assistant"},
         {"content", Json::array({Json::object({{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}})})}});
  };
  auto result = [](const std::string& id, const std::string& text) {
    return Json::object(
        {{"role", "user"},
         {"content", Json::array({Json::object({{"type", "tool_result"}, {"tool_use_id", id}, {"content", text}})})}});
  };
  auto file = [](const std::string& name) {
    std::string text;
    for (int line = 0; line < 60; ++line) {
      text += "    " + name + "_" + std::to_string(line) + " = compute(" + std::to_string(line * 7) + ")\n";
    }
    return text;
  };
  auto edit = [](const std::string& path) {
    return Json::object({{"file_path", path}, {"old_string", "compute(0)"}, {"new_string", "compute(1)"}});
  };
  std::vector<std::vector<Json>> turns = {
      {Json::object({{"role", "user"}, {"content", "tidy src/a.py and src/b.py"}}),
       call("r1", "Read", Json::object({{"file_path", "src/a.py"}})), result("r1", file("a"))},
      {call("e1", "Edit", edit("src/a.py")), result("e1", "The file src/a.py has been updated.")},
      {call("r2", "Read", Json::object({{"file_path", "src/b.py"}})), result("r2", file("b"))},
      {call("b1", "Bash", Json::object({{"command", "ls src"}})), result("b1", "a.py\nb.py\n")},
      {call("e2", "Edit", edit("src/b.py")), result("e2", "The file src/b.py has been updated.")},
      {Json::object({{"role", "user"}, {"content", "now explain them"}})},
  };
  Conversation conversation{"built-in", "read, edit, read, run, edit", {}};
  JsonArray messages;
  for (std::vector<Json>& turn : turns) {
    for (Json& message : turn) messages.push_back(std::move(message));
    const Json body = Json::object(
        {{"model", "claude-x"}, {"max_tokens", 64}, {"system", "You help."}, {"messages", Json(messages)}});
    conversation.requests.push_back(Sent{"/v1/messages", {{"anthropic-version", "2023-06-01"}}, dumps(body)});
  }
  return conversation;
}

std::size_t received_count(Proxy& proxy) { return proxy.fake.requests().size(); }

// Checks one conversation, request by request, and reports every breach;
// gives the number of changes the freeze rules allowed.
int check_conversation(const Conversation& conversation) {
  SCOPED_TRACE(conversation.client + " " + conversation.name);
  Proxy proxy([](config::Config& c) {
    c.optimize = true;
    c.durable_state_enabled = true;
    c.encryption_key = brindlecoast::core::base64url_encode(std::string(32, 'c'), true);
    c.optimizer_budget_ms = 5000;  // no deadline misses under the sanitizers
  });
  proxy.app->context().store().update_policy(
      "local", policy({{"code_elision_enabled", true}, {"read_lifecycle_enabled", true}, {"sessions_enabled", true}}));

  // The messages frozen for each request: what the provider's report on
  // the request before tells (it read the whole request before that one
  // from its cache), which the proxy also reports on a streamed reply.
  std::vector<std::size_t> frozen;
  std::vector<std::int64_t> reported_cached;
  for (const Sent& sent : conversation.requests) {
    const std::vector<test_support::RecordedRequest> before = proxy.fake.requests();
    const std::int64_t cached =
        before.empty() ? 0 : static_cast<std::int64_t>(brindlecoast::standalone::codec::tokens(before.back().body));
    const std::int64_t whole = static_cast<std::int64_t>(brindlecoast::standalone::codec::tokens(sent.body));
    proxy.fake.script(reply_with_cache(sent.path, loads(sent.body).at("model").as_string(), cached,
                                       std::max<std::int64_t>(whole - cached, 0)));
    const std::int64_t learned = reported_cached.empty() ? 0 : reported_cached.back();
    reported_cached.push_back(cached);
    frozen.push_back(server::optimizing::freeze_before(loads(sent.body), learned));
    std::string headers =
        "x-pelmora-fidelity: lossy_code\r\nx-pelmora-mode-cache: 1\r\nx-pelmora-expand-loop: 1\r\n";
    for (const auto& [name, value] : sent.headers) headers += name + ": " + value + "\r\n";
    const Reply reply = proxy.call("POST", sent.path, headers, sent.body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(proxy.fake.requests().size(), before.size() + 1) << "one upstream request per client request";
    // The expansion loop's own reply carries no session headers.
    const std::string reported = reply.headers.get("x-pelmora-cache-frozen-messages");
    if (reply.headers.get("x-pelmora-expand-rounds").empty()) {
      EXPECT_EQ(reported, std::to_string(frozen.back())) << "request " << frozen.size();
    }
    // From the third request on the provider has reported reading a prefix.
    if (frozen.size() >= 3) {
      EXPECT_GT(frozen.back(), 0u) << "request " << frozen.size();
    }
    // The settlement records the provider's report after the reply: the
    // next request's boundary is learned from it.
    EXPECT_TRUE(Proxy::eventually([&] { return idle(proxy); }));
  }
  if (received_count(proxy) != conversation.requests.size()) return 0;

  const std::vector<test_support::RecordedRequest> received = proxy.fake.requests();
  int tool_changes = 0;
  int allowed = 0;
  for (std::size_t k = 1; k < received.size(); ++k) {
    SCOPED_TRACE("requests " + std::to_string(k) + " and " + std::to_string(k + 1));
    const Json client_before = loads(conversation.requests[k - 1].body);
    const Json client_after = loads(conversation.requests[k].body);
    const Json sent_before = loads(received[k - 1].body);
    const Json sent_after = loads(received[k].body);
    const JsonArray* asked_before = messages_of(client_before);
    const JsonArray* asked_after = messages_of(client_after);
    const JsonArray* out_before = messages_of(sent_before);
    const JsonArray* out_after = messages_of(sent_after);
    if (!(asked_before && asked_after && out_before && out_after)) {
      ADD_FAILURE() << "a body without messages";
      continue;
    }
    if (out_before->size() != asked_before->size() || out_after->size() != asked_after->size()) {
      ADD_FAILURE() << "the proxy added or dropped messages";
      continue;
    }
    const std::size_t common = std::min(asked_before->size(), asked_after->size());
    for (std::size_t i = 0; i < common; ++i) {
      const Json& was = (*asked_before)[i];
      const Json& is = (*asked_after)[i];
      // Clients move their cache breakpoints to the newest message on every
      // turn; the provider's cache ignores where they sit.
      const bool same_bytes = dumps(was) == dumps(is);
      const bool same_content = dumps(engine::without_breakpoints(was)) == dumps(engine::without_breakpoints(is));
      if (!same_content) continue;
      const Json& went = (*out_before)[i];
      const Json& goes = (*out_after)[i];
      const bool kept = same_bytes ? dumps(went) == dumps(goes)
                                   : dumps(engine::without_breakpoints(went)) == dumps(engine::without_breakpoints(goes));
      if (kept) continue;
      const bool ok = allowed_change(i, frozen[k], went, goes);
      allowed += ok ? 1 : 0;
      EXPECT_TRUE(ok)
          << "message " << i << " changed (frozen " << frozen[k] << "):\n  was " << dumps(went).substr(0, 300)
          << "\n  now " << dumps(goes).substr(0, 300);
    }
    // The head: what the client kept the same goes out the same, but for
    // the one moment the expansion tool joins the tools.
    for (const std::string_view key : {"system", "instructions"}) {
      const Json* asked_was = client_before.find(key);
      const Json* asked_is = client_after.find(key);
      if (!asked_was || !asked_is || dumps(*asked_was) != dumps(*asked_is)) continue;
      EXPECT_EQ(dumps(engine::without_breakpoints(sent_before.at(key))),
                dumps(engine::without_breakpoints(sent_after.at(key))))
          << key;
    }
    const Json* tools_was = client_before.find("tools");
    const Json* tools_is = client_after.find("tools");
    if (tools_was && tools_is && dumps(*tools_was) == dumps(*tools_is)) {
      const Json* out_was = sent_before.find("tools");
      const Json* out_is = sent_after.find("tools");
      if (out_was && out_is && dumps(*out_was) == dumps(*out_is)) continue;
      ++tool_changes;
      std::vector<std::string> grown = tool_names(sent_before);
      grown.push_back("pelmora_expand_code");
      EXPECT_EQ(tool_names(sent_after), grown) << "the tools change only by the expansion tool joining them";
    }
  }
  EXPECT_LE(tool_changes, 1);
  return allowed;
}

TEST(CacheStability, NoRequestChangesAnEarlierMessageOfItsConversation) {
  std::vector<Conversation> conversations = captured_conversations();
  for (Conversation& conversation : agent_replay::corpus_conversations()) conversations.push_back(std::move(conversation));
  ASSERT_FALSE(conversations.empty());
  for (const Conversation& conversation : conversations) check_conversation(conversation);
  // The one change the freeze rules allow does happen, and is checked.
  EXPECT_GT(check_conversation(read_edit_read()), 0);
}

}  // namespace
