// What the recorded agent conversations (tests/data/agents/) cost sent
// direct and through the optimizing proxy with the recoverable lossy modes
// on (lossy code fidelity, stale reads, the expansion loop, cache mode with
// durable state), in o200k tokens of the bodies and as an estimated bill:
// cache reads at 0.1 of the input price, cache writes at 1.25 (the
// Anthropic Messages clients mark their newest message for caching, so what
// is not read from the cache is written to it) and uncached input at 1.0
// (OpenAI Responses, which caches without a write price). The cached part of
// a request is what it shares, from the start, with the request before it
// in its conversation, in the order a provider caches: tools, system
// instructions, then the messages one by one.
//
// Conversations that read long source files must forward at most 0.8 of the
// direct tokens in their last request and 0.9 over the whole conversation,
// and those that set something aside must bill at most their ceiling of
// kCeilings; no conversation may cost more than direct but those of
// kUnsaved, where the client sends nothing to save and the expansion tool,
// offered from a conversation's first request on, makes the difference (at
// most 1.03 of direct). The table goes to standard output, and to the file
// PELMORA_SAVINGS_TABLE names, for bench/README.md.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "agent_replay.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/service/tool_loop.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"
#include "proxy_support.hpp"
#include "support/agent_corpus.hpp"
#include "support/scratch.hpp"

namespace {

using namespace proxy_test;
using agent_replay::Conversation;
using agent_replay::Sent;
using brindlecoast::core::dumps;
using brindlecoast::core::JsonObject;
using brindlecoast::core::loads;
using brindlecoast::standalone::codec::tokens;
namespace engine = brindlecoast::service::engine;

constexpr double kCacheRead = 0.1;
constexpr double kCacheWrite = 1.25;
constexpr double kUncached = 1.0;

// A body's pieces in the order a provider's prompt cache takes them, each
// without its cache breakpoints (a client moves those every turn), with its
// tokens as sent.
struct Piece {
  std::string text;
  std::int64_t tokens = 0;
};

std::vector<Piece> cache_order(const Json& body) {
  std::vector<Piece> out;
  auto add = [&out](const Json& value) {
    out.push_back(Piece{dumps(engine::without_breakpoints(value)), static_cast<std::int64_t>(tokens(dumps(value)))});
  };
  for (const std::string_view key : {"tools", "system", "instructions"}) {
    if (const Json* value = body.find(key)) add(*value);
  }
  if (const std::optional<engine::MessageList> list = engine::message_list(body)) {
    for (const Json& message : *list->items) add(message);
  }
  return out;
}

// The tokens the provider reads from its cache: the pieces `now` shares
// with `before` from the start.
std::int64_t shared_prefix(const std::vector<Piece>& before, const std::vector<Piece>& now) {
  std::int64_t cached = 0;
  for (std::size_t i = 0; i < before.size() && i < now.size() && before[i].text == now[i].text; ++i) {
    cached += now[i].tokens;
  }
  return cached;
}

// Tokens and estimated bill of one conversation's bodies, in order.
struct Cost {
  std::int64_t tokens = 0;
  std::int64_t last = 0;  // the last request's tokens
  double bill = 0;
};

Cost cost(const std::vector<std::string>& bodies, bool writes) {
  Cost out;
  std::vector<Piece> before;
  for (const std::string& text : bodies) {
    const Json body = loads(text);
    const std::vector<Piece> now = cache_order(body);
    const auto whole = static_cast<std::int64_t>(tokens(text));
    const std::int64_t cached = std::min(shared_prefix(before, now), whole);
    out.tokens += whole;
    out.last = whole;
    out.bill += kCacheRead * static_cast<double>(cached) +
                (writes ? kCacheWrite : kUncached) * static_cast<double>(whole - cached);
    before = now;
  }
  return out;
}

// The conversations whose prompts read a source file.
std::set<std::string> source_reading() {
  std::set<std::string> out;
  const Json script = loads(test_support::read_file(test_support::agent_conversations_file()));
  for (const Json& conversation : script.at("conversations").as_array()) {
    for (const Json& prompt : conversation.at("prompts").as_array()) {
      for (const Json& step : prompt.at("steps").as_array()) {
        const Json* read = step.find("read");
        if (!read) continue;
        const std::string& path = read->as_string();
        for (const std::string_view suffix : {".py", ".js", ".go"}) {
          if (path.ends_with(suffix)) out.insert(conversation.at("name").as_string());
        }
      }
    }
  }
  return out;
}

// The bodies the provider received for `conversation` through the proxy in
// the lossy configuration; the provider reports having read from its cache
// what the request shares with the one before it.
std::vector<std::string> through_proxy(const Conversation& conversation) {
  Proxy proxy([](config::Config& c) {
    c.optimize = true;
    c.durable_state_enabled = true;
    c.encryption_key = brindlecoast::core::base64url_encode(std::string(32, 's'), true);
    c.optimizer_budget_ms = 5000;  // no deadline misses under the sanitizers
  });
  const Json languages = Json::object({{".py", "python"}, {".js", "javascript"}, {".go", "go"}});
  proxy.app->context().store().update_policy(
      "local", policy({{"code_elision_enabled", true},
                       {"read_lifecycle_enabled", true},
                       {"sessions_enabled", true},
                       {"optimizer_patterns", Json::object({{"elision_languages", languages}})}}));
  std::vector<Piece> before;
  for (const Sent& sent : conversation.requests) {
    const std::vector<test_support::RecordedRequest> received = proxy.fake.requests();
    // Known only once the request has arrived, so estimated from what the
    // previous one shares with it as the client sent them; the proxy keeps
    // earlier messages as they went out, so the two agree.
    const std::vector<Piece> now = cache_order(loads(sent.body));
    const std::int64_t cached = shared_prefix(before, now);
    const auto whole = static_cast<std::int64_t>(tokens(sent.body));
    before = now;
    proxy.fake.script(agent_replay::reply_with_cache(sent.path, loads(sent.body).at("model").as_string(), cached,
                                                     std::max<std::int64_t>(whole - cached, 0)));
    std::string headers = "x-pelmora-fidelity: lossy_code\r\nx-pelmora-mode-cache: 1\r\nx-pelmora-expand-loop: 1\r\n";
    for (const auto& [name, value] : sent.headers) headers += name + ": " + value + "\r\n";
    const Reply reply = proxy.call("POST", sent.path, headers, sent.body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(proxy.fake.requests().size(), received.size() + 1) << "one upstream request per client request";
    // The settlement records the provider's report after the reply; the
    // next request's freeze boundary is learned from it.
    EXPECT_TRUE(Proxy::eventually([&] { return idle(proxy); }));
  }
  std::vector<std::string> out;
  for (const test_support::RecordedRequest& request : proxy.fake.requests()) out.push_back(request.body);
  return out;
}

// Conversations the proxy cannot make cheaper, whose estimated bill is let
// stand above direct: the client hands the model nothing a pass could save,
// and the expansion tool's definition, offered from a conversation's first
// request on, makes the difference. That is checked instead: the sent tokens
// are above direct by at most what the tool adds to the requests.
struct Unsaved {
  const char* client;
  const char* name;
  const char* why;
};
const Unsaved kUnsaved[] = {
    {"claude", "cat_json",
     "Claude Code hands the model a 2 KB preview of the 97 KB array and keeps the rest in a file"},
    {"claude", "tail_log", "Claude Code hands the model a 2 KB preview of the 193 KB log and keeps the rest in a file"},
    {"claude", "long_output",
     "the build log reaches the model as Claude Code's 2 KB preview; seq's 5,000 numbers hold no repeat a "
     "lossless codec could use, and no pass rewrites them"},
    {"codex", "cat_json",
     "Codex cuts the 97 KB array to 10,000 tokens in its middle: what is left is no JSON document for the "
     "record codecs, and no text codec finds a saving in its lines"},
    {"opencode", "cat_json",
     "opencode hands the model the last 50 KB of the array and keeps the rest in a file: no JSON document for "
     "the record codecs, and no text codec finds a saving in its lines"},
};

// The most a conversation that sets something aside may bill, as a share
// of direct: what it billed when the expansion tool was offered from its
// first request, before a change that let the tool join only at the first
// handle and so made the provider write the whole cached conversation again
// there, with 0.02 of leeway.
struct Ceiling {
  const char* client;
  const char* name;
  double bill;
};
const Ceiling kCeilings[] = {
    {"claude", "read_answer", 0.71},  {"claude", "read_edit_read", 0.56}, {"claude", "ten_turns", 0.48},
    {"codex", "read_answer", 0.66},   {"codex", "read_edit_read", 0.52},  {"codex", "ten_turns", 0.49},
    {"opencode", "read_answer", 0.62}, {"opencode", "read_edit_read", 0.47}, {"opencode", "ten_turns", 0.43},
};

const Unsaved* unsaved(const std::string& client, const std::string& name) {
  for (const Unsaved& row : kUnsaved) {
    if (client == row.client && name == row.name) return &row;
  }
  return nullptr;
}

// The tokens the expansion tool adds to the bodies as the client sent them.
std::int64_t tool_tokens(const Conversation& conversation) {
  std::int64_t added = 0;
  for (const Sent& sent : conversation.requests) {
    using brindlecoast::service::dialect::Provider;
    const Provider provider = sent.path.find("/responses") != std::string::npos ? Provider::codex : Provider::anthropic;
    const std::optional<Json> offered = brindlecoast::service::tool_loop::inject_tool(loads(sent.body), provider);
    if (!offered) continue;
    added += static_cast<std::int64_t>(tokens(dumps(*offered))) - static_cast<std::int64_t>(tokens(sent.body));
  }
  return added;
}

std::string ratio(double part, double whole) {
  char text[16];
  std::snprintf(text, sizeof text, "%.2f", whole > 0 ? part / whole : 1.0);
  return text;
}

TEST(SavingsTable, TheRecordedConversationsCostLessThroughTheProxy) {
  const std::set<std::string> long_sources = source_reading();
  ASSERT_FALSE(long_sources.empty());
  // Per recorded conversation: its agent requests and side requests together.
  struct Row {
    Cost direct, sent;
    std::int64_t requests = 0;
    double last_ratio = 1;
  };
  std::map<std::pair<std::string, std::string>, Row> rows;
  for (const Conversation& conversation : agent_replay::corpus_conversations()) {
    SCOPED_TRACE(conversation.client + " " + conversation.name);
    std::vector<std::string> direct;
    for (const Sent& sent : conversation.requests) direct.push_back(sent.body);
    const std::vector<std::string> sent = through_proxy(conversation);
    ASSERT_EQ(sent.size(), direct.size());
    const bool writes = conversation.requests.front().path.find("/messages") != std::string::npos;
    const Cost was = cost(direct, writes);
    const Cost now = cost(sent, writes);
    const bool side = conversation.name.ends_with(" side request");
    const std::string name = side ? conversation.name.substr(0, conversation.name.size() - 13) : conversation.name;
    Row& row = rows[{conversation.client, name}];
    row.requests += static_cast<std::int64_t>(direct.size());
    row.direct.tokens += was.tokens;
    row.direct.bill += was.bill;
    row.sent.tokens += now.tokens;
    row.sent.bill += now.bill;
    if (!side) row.last_ratio = static_cast<double>(now.last) / static_cast<double>(was.last);
    if (const Unsaved* exception = side ? nullptr : unsaved(conversation.client, conversation.name)) {
      EXPECT_LE(now.tokens, was.tokens + tool_tokens(conversation))
          << "more above direct than the expansion tool, though " << exception->why;
      EXPECT_LE(now.bill, 1.03 * was.bill) << "an estimated bill over 1.03 of direct, though " << exception->why;
    } else {
      EXPECT_LE(now.bill, was.bill + 1e-9) << "an estimated bill above direct";
    }
  }

  std::ostringstream table;
  table << "| client | conversation | requests | direct tokens | sent tokens | sent/direct | last request | "
           "bill direct | bill sent | bill sent/direct |\n";
  table << "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (const auto& [key, row] : rows) {
    char bills[64];
    std::snprintf(bills, sizeof bills, "%.0f | %.0f", row.direct.bill, row.sent.bill);
    table << "| " << key.first << " | " << key.second << " | " << row.requests << " | " << row.direct.tokens << " | "
          << row.sent.tokens << " | "
          << ratio(static_cast<double>(row.sent.tokens), static_cast<double>(row.direct.tokens)) << " | "
          << ratio(row.last_ratio, 1) << " | " << bills << " | " << ratio(row.sent.bill, row.direct.bill) << " |\n";
    for (const Ceiling& ceiling : kCeilings) {
      if (key.first != ceiling.client || key.second != ceiling.name) continue;
      EXPECT_LE(row.sent.bill, ceiling.bill * row.direct.bill) << key.first << " " << key.second << ": the bill";
    }
    if (long_sources.contains(key.second)) {
      EXPECT_LE(row.last_ratio, 0.8) << key.first << " " << key.second << ": the last request";
      EXPECT_LE(static_cast<double>(row.sent.tokens), 0.9 * static_cast<double>(row.direct.tokens))
          << key.first << " " << key.second << ": the whole conversation";
    }
  }
  std::cout << table.str();
  if (const char* path = std::getenv("PELMORA_SAVINGS_TABLE")) std::ofstream(path) << table.str();
}

}  // namespace
