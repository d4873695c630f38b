// The event-stream reader fed every way a stream can be cut: whole, in two
// reads at every byte, and one byte a read. Each way must give the same
// events, or the same refusal.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/service/mcp_client.hpp"

namespace {

namespace mcp_client = brindlecoast::service::mcp_client;

struct Expected {
  std::string type;
  std::string data;
  std::string id;
};

struct Read {
  std::vector<mcp_client::Event> events;
  bool refused = false;
};

// `stream` in reads that end at each of `cuts` (ascending), then the rest.
Read read(std::string_view stream, std::size_t limit, const std::vector<std::size_t>& cuts) {
  mcp_client::EventReader reader(limit);
  Read out;
  std::size_t at = 0;
  const auto take = [&](std::size_t end) {
    for (mcp_client::Event& event : reader.feed(stream.substr(at, end - at))) out.events.push_back(std::move(event));
    at = end;
  };
  try {
    for (std::size_t cut : cuts) take(cut);
    take(stream.size());
  } catch (const mcp_client::TransportError&) {
    out.refused = true;
  }
  return out;
}

// Every way of cutting `stream` that the test tries.
std::vector<std::vector<std::size_t>> cuttings(std::size_t size) {
  std::vector<std::vector<std::size_t>> out = {{}};
  for (std::size_t cut = 0; cut <= size; ++cut) out.push_back({cut});
  std::vector<std::size_t> bytewise;
  for (std::size_t cut = 1; cut < size; ++cut) bytewise.push_back(cut);
  out.push_back(bytewise);
  return out;
}

std::string cuts_text(const std::vector<std::size_t>& cuts) {
  if (cuts.size() > 1) return "one byte a read";
  return cuts.empty() ? "whole" : "cut at " + std::to_string(cuts.front());
}

TEST(McpEventReader, WhereTheBytesAreCutChangesNothing) {
  const std::string found_data = "{\"j" + std::string(43, '\xff') + "s\"so";
  struct Case {
    std::string name;
    std::string stream;
    std::size_t limit;
    std::vector<Expected> events;
    bool refused = false;
  };
  const std::vector<Case> cases = {
      // As the property run found it: the event's lines fill 62 of 64
      // bytes, then a comment that counts nothing.
      {"found", "event:\r\ndata: " + found_data + "\n: c\n", 64, {}},
      {"found, finished", "event:\r\ndata: " + found_data + "\n: c\n\n", 64, {{"message", found_data, ""}}},
      {"long comment after a full event", "data: " + std::string(58, 'x') + "\n: " + std::string(100, 'c') + "\n\n",
       64, {{"message", std::string(58, 'x'), ""}}},
      {"comment before data", ":" + std::string(100, 'c') + "\r\ndata: a\r\n\r\n", 16, {{"message", "a", ""}}},
      {"unfinished comment at the end", "data: a\n\n:" + std::string(100, 'c'), 16, {{"message", "a", ""}}},
      // The byte-order mark is not part of the first line's count.
      {"mark and a full line", "\xEF\xBB\xBF" "data: " + std::string(58, 'x') + "\n\n", 64,
       {{"message", std::string(58, 'x'), ""}}},
      {"mark before a comment", "\xEF\xBB\xBF:" + std::string(100, 'c') + "\ndata: a\n\n", 16,
       {{"message", "a", ""}}},
      {"mark alone", "\xEF\xBB\xBF\ndata: a\n\n", 16, {{"message", "a", ""}}},
      {"half a mark", "\xEF\xBB" "data: a\n\n", 16, {}},
      // Line ends of every kind, split or not.
      {"line ends", "event: e\r\ndata: a\r\rid: 7\ndata: b\r\n\r\ndata: c\n\r\n", 64,
       {{"e", "a", ""}, {"message", "b", "7"}, {"message", "c", ""}}},
      {"field names and values", "dat\n\ndata\n\nevent:x\ndata:y\nretry: 3\nid\n\n", 64,
       {{"message", "", ""}, {"x", "y", ""}}},
      {"multi-byte characters", "data: \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\n\n", 64,
       {{"message", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", ""}}},
      // Past the limit: the same refusal however the bytes come.
      {"line past the limit", "data: a\n\ndata: " + std::string(59, 'z') + "\n\n", 64, {{"message", "a", ""}}, true},
      {"lines past the limit", "data: " + std::string(50, 'z') + "\ndata: zzzzzzz\n\n", 64, {}, true},
      {"unfinished line past the limit", "data: " + std::string(59, 'z'), 64, {}, true},
      {"mark then a line one past", "\xEF\xBB\xBF" "data: " + std::string(59, 'x') + "\n\n", 64, {}, true},
  };
  // The first cutting that goes wrong fails its case; the other cases go on.
  const auto check = [](const Case& c) {
    for (const std::vector<std::size_t>& cuts : cuttings(c.stream.size())) {
      const Read got = read(c.stream, c.limit, cuts);
      const std::string where = c.name + ", " + cuts_text(cuts);
      ASSERT_EQ(got.refused, c.refused) << where;
      // A refusal may come before events that the same read would have
      // ended; those it gives are the first ones, in order.
      if (c.refused) {
        ASSERT_LE(got.events.size(), c.events.size()) << where;
      } else {
        ASSERT_EQ(got.events.size(), c.events.size()) << where;
      }
      for (std::size_t i = 0; i < got.events.size(); ++i) {
        ASSERT_EQ(got.events[i].type, c.events[i].type) << where;
        ASSERT_EQ(got.events[i].data, c.events[i].data) << where;
        ASSERT_EQ(got.events[i].id, c.events[i].id) << where;
      }
    }
  };
  for (const Case& c : cases) check(c);
}

}  // namespace
