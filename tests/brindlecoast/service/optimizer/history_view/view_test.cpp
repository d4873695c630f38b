// The history view and the record cost it shares with the evidence views.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/history_view.hpp"
#include "brindlecoast/service/optimizer/history_view/view_support.hpp"
#include "brindlecoast/service/relevance.hpp"
#include "brindlecoast/standalone/codec.hpp"

#include "support/messages.hpp"

namespace {

namespace hv = brindlecoast::service::optimizer::history_view;
using brindlecoast::core::Json;
using brindlecoast::core::JsonArray;
using brindlecoast::core::JsonObject;
using brindlecoast::core::strict_loads;
using brindlecoast::standalone::codec::tokens;

Json message(std::string_view role, std::string content) {
  JsonObject m;
  m.set("role", Json(std::string(role)));
  m.set("content", Json(std::move(content)));
  return Json(std::move(m));
}

// Indices come out in record order, so comparing with a list checks the order of the kept entries
// as well as which ones they are.
std::vector<std::int64_t> kept_indices(const JsonObject& record) {
  std::vector<std::int64_t> out;
  for (const Json& entry : record.at("messages").as_array()) out.push_back(entry.as_object().at("source_index").as_int());
  return out;
}

std::vector<std::int64_t> omitted_indices(const JsonObject& record) {
  std::vector<std::int64_t> out;
  for (const Json& index : record.at("omitted_indices").as_array()) out.push_back(index.as_int());
  return out;
}

// Gives the text of the error the view fails with, so that a test can tell which of several
// refusals came first. The record itself is dropped.
std::string refusal(const Json& messages, const Json& query, const hv::ViewOptions& options) {
  return test_support::failure_message([&] { hv::view(messages, query, options); }, "");
}

// A user message opens a turn group, so the groups here are {0}, {1, 2}, {3, 4} and {5, 6}. The
// system message stands before the first user message and has a group to itself.
const Json kConversation = strict_loads(
    R"([{"role":"system","content":"s"},{"role":"user","content":"u1"},{"role":"assistant","content":"alpha"},)"
    R"({"role":"user","content":"u2"},{"role":"assistant","content":"beta"},{"role":"user","content":"u3"},)"
    R"({"role":"assistant","content":"gamma"}])");

TEST(HistoryViewRecord, KeepsAuthorityAndRecentTurnsAndNamesWhatIsLeftOut) {
  hv::ViewOptions options;
  // With a window of one turn, just group {5, 6} is recent, and "zzz" matches nothing. Messages 0,
  // 1 and 3 stay because of their roles, which leaves the assistant replies 2 and 4 out.
  options.recent_turns = Json(1);
  const JsonObject record = hv::view(kConversation, Json("zzz"), options);
  EXPECT_EQ(kept_indices(record), (std::vector<std::int64_t>{0, 1, 3, 5, 6}));
  EXPECT_EQ(omitted_indices(record), (std::vector<std::int64_t>{2, 4}));
  std::vector<std::string> keys;
  for (const auto& [key, value] : record) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "source_sha256", "contract", "recent_turns", "source_messages",
                                            "messages", "omitted_indices"}));
  // The digest covers the serialized input, with the omitted messages included, and not the
  // record's own shorter list.
  EXPECT_EQ(record.at("source_sha256").as_string(),
            brindlecoast::core::sha256_hex(brindlecoast::core::dumps(kConversation)));

  // A relevant old group is added whole; the same digest whatever the options.
  const JsonObject relevant = hv::view(kConversation, Json("beta"), options);
  // "beta" stands in message 4, so group {3, 4} joins the kept set while message 2 stays out.
  EXPECT_EQ(kept_indices(relevant), (std::vector<std::int64_t>{0, 1, 3, 4, 5, 6}));
  EXPECT_EQ(relevant.at("source_sha256"), record.at("source_sha256"));

  // An active index keeps its whole group.
  options.active_indices = Json::array({Json(1), Json(1)});
  // Index 1 is a user message that would stay anyway; naming it also brings in its reply, message
  // 2. Giving the index twice is accepted and changes nothing.
  EXPECT_EQ(kept_indices(hv::view(kConversation, Json("zzz"), options)),
            (std::vector<std::int64_t>{0, 1, 2, 3, 5, 6}));
}

TEST(HistoryViewRecord, ProtectedGroups) {
  struct Case {
    const char* assistant;  // the second message of the old group
    bool kept;
  };
  // A role such as "function", or no role at all, protects a message whatever its text. A "tool"
  // message is protected by its words, and those are looked for in the serialized text: there a
  // line break is a backslash and the letter n, so "line\nmust" reads as "nmust" and holds no
  // whole word "must".
  const Case cases[] = {
      {R"({"role":"function","content":"x"})", true},
      {R"({"content":"no role"})", true},
      {R"({"role":"assistant","content":[{"type":"thinking","thinking":"t"}]})", true},
      {R"({"role":"tool","content":"TRACEBACK here"})", true},
      {R"({"role":"tool","content":"errors and is_error"})", false},
      {R"({"role":"tool","content":"line\nmust go"})", false},  // behind an escaped line break
      {R"({"role":"tool","content":"line must go"})", true},
  };
  for (const Case& c : cases) {
    // Three further user turns follow, which puts the group {0, 1} outside the default window of
    // recent turns. Were it recent, message 1 would be kept in every row.
    const Json messages = Json::array({message("user", "old"), strict_loads(c.assistant), message("user", "a"),
                                       message("user", "b"), message("user", "c")});
    const JsonObject record = hv::view(messages, Json(""), {});
    const std::vector<std::int64_t> kept = kept_indices(record);
    // Message 1 alone decides the row, since the user messages 0, 2, 3 and 4 are kept in any case.
    EXPECT_EQ(std::find(kept.begin(), kept.end(), 1) != kept.end(), c.kept) << c.assistant;
  }
}

TEST(HistoryViewRecord, BudgetAddsLessRelevantGroupsThatFit) {
  // Group 1 is most relevant but too large; group 2 still fits.
  const Json messages = Json::array({message("user", "q"), message("assistant", "apple apple apple " + std::string(40000, 'x')),
                                     message("user", "q"), message("assistant", "apple pie b c d e f g h i j k"), message("user", "n"),
                                     message("user", "n")});
  hv::ViewOptions options;
  // The last two user messages are recent, and messages 0 and 2 stay by role. The reply in group
  // {0, 1} does not fit in 2000 tokens, but that must not end the search: message 3, from the next
  // group, still has to be added.
  options.max_tokens = Json(2000);
  const JsonObject record = hv::view(messages, Json("apple"), options);
  EXPECT_EQ(kept_indices(record), (std::vector<std::int64_t>{0, 2, 3, 4, 5}));
  // The budget applies to the serialized record as a whole, with its digest, member names and
  // omitted list, and not just to the message texts.
  EXPECT_LE(tokens(brindlecoast::core::dumps(Json(record))), 2000u);

  // No user message: one recent group of turn -1, kept whole or refused.
  const Json lone = Json::array({message("assistant", std::string(5000, 'y') + " z " + std::string(5000, 'w'))});
  // 256 is the smallest budget the view takes. The long reply belongs to the recent group and may
  // not be dropped, so the view throws instead of returning a record over the budget.
  options.max_tokens = Json(256);
  EXPECT_EQ(refusal(lone, Json("q"), options), "protected history exceeds budget");
}

TEST(HistoryViewRecord, RefusalsInOrder) {
  struct Case {
    Json messages;
    Json query;
    Json recent_turns;
    std::optional<Json> active;
    Json max_tokens;
    std::string message;
  };
  // One message more than the 2000 that the view accepts further down.
  JsonArray many(2001, message("user", "x"));
  const Json ok = kConversation;
  // Several rows break more than one rule, and the expected text shows which check comes first.
  // The first row has too many messages, a window of 0 and a budget of 1, and fails on the
  // messages; rows with the query Json(1) and a bad index fail on the index. Integers must be real
  // ones: true, 2.0 and 1.0 are refused. Index 7 is one past the end of the seven messages.
  const Case cases[] = {
      {Json(JsonArray(many.begin(), many.end())), Json("q"), Json(0), {}, Json(1), "invalid history messages"},
      {Json::array({Json(1)}), Json("q"), Json(2), {}, Json(8000), "invalid history messages"},
      {ok, Json("q"), Json(0), {}, Json(1), "invalid recent-turn window"},
      {ok, Json("q"), Json(21), {}, Json(8000), "invalid recent-turn window"},
      {ok, Json("q"), Json(true), {}, Json(8000), "invalid recent-turn window"},
      {ok, Json("q"), Json(2.0), {}, Json(8000), "invalid recent-turn window"},
      {ok, Json("q"), Json(2), {}, Json(255), "invalid history budget"},
      {ok, Json("q"), Json(2), {}, Json(32001), "invalid history budget"},
      {ok, Json(1), Json(2), Json(Json::array({Json(-1)})), Json(8000), "invalid active-evidence indices"},
      {ok, Json(1), Json(2), Json(Json::array({Json(7)})), Json(8000), "invalid active-evidence indices"},
      {ok, Json(1), Json(2), Json(Json::array({Json(1.0)})), Json(8000), "invalid active-evidence indices"},
      {ok, Json(1), Json(2), Json(Json::object({})), Json(8000), "invalid active-evidence indices"},
      {ok, Json(std::string(4001, 'q')), Json(2), {}, Json(8000), "invalid relevance query"},
      {ok, Json(1), Json(2), {}, Json(8000), "invalid relevance query"},
  };
  for (const Case& c : cases) {
    hv::ViewOptions options;
    options.recent_turns = c.recent_turns;
    options.active_indices = c.active;
    options.max_tokens = c.max_tokens;
    EXPECT_EQ(refusal(c.messages, c.query, options), c.message) << c.message;
  }
  // The limits themselves are accepted.
  hv::ViewOptions options;
  // 32000 tokens and 2000 messages are both the largest values accepted, tried together. Empty
  // objects keep the entries short.
  options.max_tokens = Json(32000);
  EXPECT_NO_THROW(hv::view(Json(JsonArray(2000, Json::object({}))), Json("q"), options));
  options.max_tokens = Json(256);
  EXPECT_NO_THROW(hv::view(Json(JsonArray{}), Json("q"), options));
  // Over 2,000,000 bytes, and a lone surrogate, which has no UTF-8 to count.
  EXPECT_EQ(refusal(Json::array({message("user", std::string(2000000, 'a'))}), Json("q"), {}), "history size limit");
  // The bytes ED A0 80 spell U+D800, which UTF-8 does not allow. The failure is a DecodeError, a
  // different type from the InvalidValue that a budget refusal throws.
  EXPECT_THROW(hv::view(Json::array({message("user", "\xED\xA0\x80")}), Json("q"), {}), brindlecoast::core::DecodeError);
}

TEST(HistoryViewRecord, CopiesMessages) {
  const Json messages = kConversation;
  JsonObject record = hv::view(messages, Json("alpha"), {});
  // Entry 0 is the system message, which the view keeps whatever the query, so there is an entry
  // to write to.
  record.at("messages").as_array()[0].as_object().at("message").as_object().set("content", Json("changed"));
  EXPECT_EQ(messages, kConversation);
}

// The cost counted entry by entry equals the tokens of the whole record,
// whatever the entries hold at their edges: letters, digits, apostrophes,
// CR LF, U+2028, astral and combining characters, blanks and long runs.
TEST(KeptListCost, EqualsWholeRecordCount) {
  const std::vector<std::string> contents = {
      "",        "a",        "7",       "'s",          "x'",         "don't",    "abc123",  "\r\n",
      "\u2028",  "\U0001F600", "e\u0301", "  ",          "\t\n\n ",    "\u3000\u3000", "A1'",   "zz\"",
      std::string(3000, 'q'), std::string(500, ' ') + "x", "1234567",  "\\", "}", "\u00e9t\u00e9",
  };
  std::vector<std::string> items;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    // Each content goes in as a message object, as a bare string and next to a number, so that
    // items end in a brace, a quote or a digit. Tokens can run across the border between an item
    // and the list's punctuation, and there a sum of separate counts could go wrong.
    items.push_back(brindlecoast::core::dumps(message(i % 2 ? "user" : "tool", contents[i])));
    items.push_back(brindlecoast::core::dumps(Json(contents[i])));
    items.push_back(brindlecoast::core::dumps(Json(static_cast<std::int64_t>(i * 991))));
  }
  // The head runs up to the opening bracket of the list. The cost object writes the items after
  // it, and then the name of the last member without its closing quote.
  const std::string head = R"({"schema":"s","n":12,"items":[)";
  hv::KeptListCost costs(head, "evidence", items, "omitted");
  std::uint64_t state = 7;
  for (int round = 0; round < 200; ++round) {
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < items.size(); ++i) {
      // A linear congruential step that wraps at 64 bits. The low bits of such a state repeat
      // after short periods, so the choice uses the bits from 33 up. The fixed start value gives
      // the same sets on every run, with about a third of the items kept.
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      if ((state >> 33) % 3 == 0) kept.push_back(i);
    }
    // The text starts with the quote that closes the member name "omitted", because render stops
    // just before it. The round number changes the digits that follow the colon.
    const std::string rest = "\":" + std::to_string(round) + ",\"tail\":\"x\u2028y\"}";
    const std::string whole = costs.render(kept, rest);
    ASSERT_EQ(costs.cost(kept, rest), tokens(whole)) << whole;
  }
  // With nothing kept, the opening bracket meets the closing one directly, a border that the
  // random sets are unlikely to reach.
  EXPECT_EQ(costs.cost({}, "\":0}"), tokens(costs.render({}, "\":0}")));
}

// The whole record's text for a kept set: the straightforward rendering the
// growing cost must count equal to.
std::string omitted_rest(const std::vector<bool>& kept) {
  // Starts at the closing quote of the member name, as render expects. For kept = {true, false,
  // true, false} the result is ":[1,3]} with the quote in front; when all are kept, the list is
  // empty but still written.
  std::string rest = "\":[";
  bool first = true;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (kept[i]) continue;
    if (!first) rest += ',';
    first = false;
    rest += std::to_string(i);
  }
  return rest + "]}";
}

// Turns the flags into the ascending positions that render takes: {true, false, true} gives {0,
// 2}.
std::vector<std::size_t> positions(const std::vector<bool>& kept) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (kept[i]) out.push_back(i);
  }
  return out;
}

// A repeatable generator: the same start state gives the same run of numbers. The bound must not
// be zero, since the remainder would be undefined, so callers that pass an item count check it
// first.
struct Random {
  std::uint64_t state;
  std::size_t below(std::size_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>((state >> 33) % bound);
  }
};

// These go into the list as they stand and are not dumped as strings, so each must already be
// valid JSON text.
const std::vector<std::string> kEnds = {"[]", "{}", "[[]]", R"({"a":{}})", R"(["\\"])", "0", "-1.5e3", "null", R"({"b":"'"})", R"(["}]"])"};

// Kept sets grown from random starts by random candidates (runs and
// scattered positions, some already kept, some refused), over items with
// hostile edges and past the positions where an index gains a digit: every
// cost equals the count of the whole record.
TEST(GrowingSelection, EveryCandidateCostsTheWholeRecordCount) {
  const std::vector<std::string> edges = {"",   "7",  "'s", "x'", "\r\n", "\u2028", "\U0001F600", "e\u0301",
                                          " ",  "}",  "\u3000", std::string(40, 'q'), "12345"};
  // 0 and 1 cover a list with no item and one with no comma. 1013 passes the steps from 9 to 10,
  // 99 to 100 and 999 to 1000, where an omitted index takes one digit more.
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{12}, std::size_t{1013}}) {
    Random random{n + 11};
    std::vector<std::string> items;
    // Strings and bare punctuation-ended texts, which the list's own
    // punctuation runs into.
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t pick = random.below(edges.size() + kEnds.size());
      items.push_back(pick < edges.size() ? brindlecoast::core::dumps(Json(edges[pick])) : kEnds[pick - edges.size()]);
    }
    hv::KeptListCost list(R"({"n":1,"messages":[)", "message", items, "omitted_indices");
    for (int start = 0; start < 4; ++start) {
      // All omitted, all kept, or a random share kept.
      std::vector<bool> kept(n, start == 1);
      if (start >= 2) {
        for (std::size_t i = 0; i < n; ++i) kept[i] = random.below(4) == 0;
      }
      hv::GrowingSelection growing(list, kept);
      // The first cost is compared before any candidate is weighed, so an error in the starting
      // count is not mistaken for one in the growth.
      ASSERT_EQ(growing.cost(), tokens(list.render(positions(kept), omitted_rest(kept))));
      for (int step = 0; step < (n > 100 ? 60 : 12); ++step) {
        std::vector<std::size_t> candidate;
        if (n > 0 && random.below(2) == 0) {
          // A run of neighbours, 1 to 40 long for the large list and 1 to 4 for the small ones,
          // cut off at n. The test of n above comes first, so below is not called with a bound of
          // zero.
          const std::size_t from = random.below(n);
          const std::size_t to = std::min(n, from + 1 + random.below(n > 100 ? 40 : 4));
          for (std::size_t i = from; i < to; ++i) candidate.push_back(i);
        } else {
          // Up to four scattered positions, in no order and possibly repeated. An empty candidate
          // can come up too, and must cost the same as the present selection.
          for (std::size_t k = 0, size = random.below(5); n > 0 && k < size; ++k) candidate.push_back(random.below(n));
        }
        // A plain copy with the candidate's flags set is the model: positions kept already, or
        // named twice, count once.
        std::vector<bool> grown = kept;
        for (const std::size_t i : candidate) grown[i] = true;
        ASSERT_EQ(growing.cost_with(candidate), tokens(list.render(positions(grown), omitted_rest(grown))))
            << "n " << n << " start " << start << " step " << step;
        // accept takes no argument: it commits the candidate that cost_with weighed last, so the
        // two must be called in that order. About one candidate in three is not accepted, and the
        // checks below then show that weighing alone changed neither the selection nor its cost.
        if (random.below(3) != 0) {
          growing.accept();
          kept = std::move(grown);
        }
        ASSERT_EQ(growing.selected(), kept);
        ASSERT_EQ(growing.cost(), tokens(list.render(positions(kept), omitted_rest(kept))));
      }
    }
  }
}

// The view's choice, against the budget loop as first written: every
// candidate weighed by counting the whole record it would give.
TEST(HistoryViewRecord, BudgetChoiceMatchesWholeRecordCounting) {
  // Just "needle" matches the query used below. The other words put digits, quotes, line breaks
  // and wide characters into the texts, where token borders are hard to predict.
  const std::vector<std::string> words = {"needle", "q", "7", "x'", "\u3000", "\r\n", "ab+/9Z", "\U0001F600"};
  Random random{5};
  int added = 0;
  int refused = 0;
  int over = 0;
  for (int round = 0; round < 40; ++round) {
    JsonArray messages;
    // One to thirty turns, each a user message with up to two replies of at most 59 words. The
    // first message is from the user, so no group here lacks one.
    const std::size_t turns = 1 + random.below(30);
    for (std::size_t t = 0; t < turns; ++t) {
      messages.push_back(message("user", "turn " + std::to_string(t)));
      for (std::size_t k = 0, replies = random.below(3); k < replies; ++k) {
        std::string content;
        for (std::size_t w = 0, size = random.below(60); w < size; ++w) content += words[random.below(words.size())] + " ";
        messages.push_back(message(random.below(4) == 0 ? "tool" : "assistant", content));
      }
    }
    const Json all(std::move(messages));
    const JsonArray& items = all.as_array();
    hv::ViewOptions options;
    options.recent_turns = Json(static_cast<std::int64_t>(1 + random.below(3)));
    // Budgets run from 256 to 1755 tokens. The lower end is the smallest budget the view accepts,
    // so a refusal here comes from the size of the protected set and not from the option check.
    options.max_tokens = Json(static_cast<std::int64_t>(256 + random.below(1500)));

    // Turn groups and their relevance, as the view forms them.
    std::vector<std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (groups.empty() || items[i].as_object().at("role").as_string() == "user") groups.emplace_back();
      groups.back().push_back(i);
    }
    JsonArray documents;
    for (const auto& group : groups) {
      JsonArray members;
      for (const std::size_t i : group) members.push_back(items[i]);
      // The text scored for a group is the JSON of all its messages together, and the scores come
      // back in group order, so that relevance[g] belongs to groups[g].
      documents.emplace_back(brindlecoast::core::dumps(Json(std::move(members))));
    }
    const std::vector<double> relevance =
        brindlecoast::service::relevance::scores(Json("needle"), Json(std::move(documents)));

    // Users always; the recent groups whole.
    std::vector<bool> selected(items.size(), false);
    for (std::size_t g = 0; g < groups.size(); ++g) {
      for (const std::size_t i : groups[g]) {
        // The window is added to g and not subtracted from the group count, which is unsigned and
        // would wrap with one group and a window of 3. With five groups and a window of 2, groups
        // 3 and 4 are recent.
        selected[i] = items[i].as_object().at("role").as_string() == "user" ||
                      g + static_cast<std::size_t>(options.recent_turns.as_int()) >= groups.size();
      }
    }
    // The record's other members do not depend on the budget.
    const JsonObject shape = hv::view(all, Json("needle"), hv::ViewOptions{options.recent_turns, std::nullopt, Json(32000)});
    // Builds the full record for a kept set and counts its serialized text. This is slow, but it
    // shares no arithmetic with the growing cost that it is compared with.
    const auto whole_count = [&](const std::vector<bool>& kept) {
      JsonObject copy = shape;
      JsonArray entries;
      JsonArray omitted;
      for (std::size_t i = 0; i < kept.size(); ++i) {
        if (kept[i]) {
          entries.push_back(Json::object({{"source_index", Json(static_cast<std::int64_t>(i))}, {"message", items[i]}}));
        } else {
          omitted.emplace_back(static_cast<std::int64_t>(i));
        }
      }
      copy.set("messages", Json(std::move(entries)));
      copy.set("omitted_indices", Json(std::move(omitted)));
      return tokens(brindlecoast::core::dumps(Json(std::move(copy))));
    };
    const auto budget = static_cast<std::size_t>(options.max_tokens.as_int());
    // Protected messages are not given up to meet the budget, so when they alone exceed it the
    // view must throw. There is then no record to compare, and the round ends here.
    if (whole_count(selected) > budget) {
      EXPECT_THROW(hv::view(all, Json("needle"), options), brindlecoast::core::InvalidValue);
      ++over;
      continue;
    }
    const JsonObject record = hv::view(all, Json("needle"), options);
    std::vector<std::size_t> order(groups.size());
    for (std::size_t g = 0; g < order.size(); ++g) order[g] = g;
    // The sort must be stable: groups with equal scores stay in conversation order, and when just
    // one of them still fits, that order decides which one is kept.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return relevance[a] > relevance[b]; });
    for (const std::size_t g : order) {
      // A group that does not match the query is left out even if there is room for it. Written
      // this way, the test would also skip a score that is not a number.
      if (!(relevance[g] > 0.0)) continue;
      std::vector<bool> candidate = selected;
      for (const std::size_t i : groups[g]) candidate[i] = true;
      // The group is already kept in full, being recent or a lone user message. Skipping it keeps
      // the two counters to real choices.
      if (candidate == selected) continue;
      // A group that does not fit is passed over and the loop goes on, since a later group may be
      // smaller. The budget itself is allowed: the comparison includes equality.
      if (whole_count(candidate) <= budget) {
        selected = std::move(candidate);
        ++added;
      } else {
        ++refused;
      }
    }
    std::vector<std::int64_t> expected;
    for (const std::size_t i : positions(selected)) expected.push_back(static_cast<std::int64_t>(i));
    ASSERT_EQ(kept_indices(record), expected) << "round " << round;
    EXPECT_LE(tokens(brindlecoast::core::dumps(Json(record))), budget);
  }
  // The cases reach every branch: groups added, groups refused, protected
  // sets over the budget.
  EXPECT_GT(added, 0);
  // Without these counts the test could pass on rounds that never had to choose. The fixed seed
  // makes the counts the same on each run, as long as the token counts and scores do not change.
  EXPECT_GT(refused, 0);
  EXPECT_GT(over, 0);
}

}  // namespace
