/*
 * Feeds hand-written pages and JSON to the price readers and compares the complete result, so a
 * row wrongly accepted fails a test just as a missing one does. row and island build the markup:
 * table rows for parse_anthropic, and component tags with encoded props for parse_openai. _money,
 * _devalue and cross_check are also tested on their own. Bad rows are dropped one by one, whereas
 * props of the wrong shape make parse_openai throw.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "brindlecoast/core/json.hpp"
#include "pelmora_shell/price_sync.hpp"

namespace pelmora_shell::price_sync {
namespace {

using core::Json;
constexpr auto none = std::nullopt;

TEST(PriceMoney, FirstDollarAmountOfACell) {
  struct Case {
    std::optional<std::string_view> cell;
    std::optional<double> amount;
  };
  // The number must follow its dollar sign with at most white space between and must start with a
  // digit. "$1,250" therefore stops at the comma and gives 1, "$.5" gives nothing, and in "$$4"
  // the second sign is the one that counts.
  const Case cases[] = {
      {"$ 3", 3.0},
      {"$3.75 / MTok", 3.75},
      {"\xc2\xa0$\xc2\xa0" "5 / MTok", 5.0},  // a no-break space is white space
      {"from $2.50 to $3", 2.5},
      {"$1,250", 1.0},
      {"$$4", 4.0},
      {"$.5", none},
      {"3", none},
      {"", none},
      {none, none},
  };
  for (const Case& c : cases) EXPECT_EQ(_money(c.cell), c.amount) << (c.cell ? *c.cell : "<none>");
}

// A table row of cells.
std::string row(std::initializer_list<std::string_view> cells, std::string_view tag = "td") {
  // The cells carry a class attribute, so a reader that looked for a bare <td> or <th> would find
  // nothing.
  std::string out = "<tr>";
  for (std::string_view c : cells) out += "<" + std::string(tag) + " class=\"c\">" + std::string(c) + "</" + std::string(tag) + ">";
  return out + "</tr>\n";
}

// Six columns, of which four are read: the 1h writes price shows up in no expected result.
const std::string kHeader =
    row({"Model", "Input", "5m writes", "1h writes", "Hits and refreshes", "Output"}, "th");

TEST(PriceAnthropic, ReadsTheFirstTableWithModels) {
  const std::string page =
      "<html><body>\n"
      // A header that is not exactly "Input": passed over.
      "<table>" + row({"Model", "Input tokens", "Output"}, "th") + row({"Claude Opus 9", "$1", "$2"}) + "</table>\n"
      // The right header but no Claude rows: passed over.
      "<table>" + kHeader + row({"Something", "$1", "$1", "$1", "$1", "$1"}) + "</table>\n"
      "<TABLE>" + kHeader + row({"Claude Capital 1", "$1", "$1", "$1", "$1", "$1"}) + "</TABLE>\n"
      "<table><thead>" + kHeader + "</thead><tbody>" +
      row({"Claude Opus 4.1 (deprecated)", "$15 / MTok", "$18.75 / MTok", "$30", "$1.50 / MTok", "$75 / MTok"}) +
      row({"Claude&nbsp;Sonnet 4.5", "<a href=\"/x\">$3</a>", "$3.75", "$6", "$0.30", "$15"}) +
      row({"Claude Sonnet 4.5", "$9", "$9", "$9", "$9", "$9"}) +  // the first row of an id wins
      row({"Claude Haiku 3", "n/a", "$1", "$1", "$1", "$1"}) +    // no input: the id stays free
      row({"Claude Haiku 3", "$0.25", "-", "-", "$0.03", "$1.25"}) +
      row({"Claude 3 Opus", "$15", "$1", "$1", "$1", "$1"}) +     // version before family
      row({"Claude Short 1", "$1", "$1"}) +                      // fewer cells than the header
      row({"Claude Zero 1", "$0", "$1", "$1", "$1", "$1"}) +     // a price of 0 is no price
      "</tbody></table>\n"
      // Tables after the first that gives models are not read.
      "<table>" + kHeader + row({"Claude Later 1", "$1", "$1", "$1", "$1", "$1"}) + "</table></body></html>";
  const Prices prices = parse_anthropic(page);
  // The fields are input, output, cached and cache write, not the order of the page's columns: the
  // Opus 4.1 row has 15, 18.75, 30, 1.50, 75 and becomes 15, 75, 1.5, 18.75. Ids are lower case
  // with dashes for spaces and dots, and the "(deprecated)" is dropped. The Sonnet row shows that
  // entities are decoded and tags inside a cell removed. The table in upper-case tags would come
  // first if it were read, so its absence here shows that it is passed over.
  const Prices expected = {
      {"claude-haiku-3", {0.25, 1.25, 0.03, none}},
      {"claude-opus-4-1", {15.0, 75.0, 1.5, 18.75}},
      {"claude-sonnet-4-5", {3.0, 15.0, 0.3, 3.75}},
  };
  EXPECT_EQ(prices, expected);
}

TEST(PriceAnthropic, OptionalColumnsAndHostileAmounts) {
  // Four hundred digits exceed the largest double, about 1.8e308, and read as infinity. In the
  // output column that costs just the output price; in the input column it costs the model.
  const std::string nines(400, '9');
  const std::string page = "<table>" + row({"Model", "Input", "Output"}, "th") +
                           row({"Claude Opus 5", "$5", "$" + nines}) +  // infinite output: none
                           row({"Claude Opus 6", "$" + nines, "$1"}) +  // infinite input: no model
                           row({"Claude Opus " + std::string(200, '1'), "$1", "$1"}) +  // id over 120
                           "</table>";
  const Prices expected = {{"claude-opus-5", {5.0, none, none, none}}};
  EXPECT_EQ(parse_anthropic(page), expected);
}

TEST(PriceAnthropic, UnclosedTagsEndTheScan) {
  // Every opening is unclosed: nothing, in one pass (a rescanning matcher
  // takes quadratic time here).
  std::string page;
  for (int i = 0; i < 200000; ++i) page += "<table><tr><td>";
  EXPECT_TRUE(parse_anthropic(page).empty());
  // A table whose last cell is never closed still gives its closed ones.
  const std::string open = "<table>" + row({"Model", "Input", "Output"}, "th") + row({"Claude Opus 5", "$5", "$25"}) +
                           "<tr><td>Claude Opus 6<td>$6</tr></table>";
  // The Opus 6 row closes none of its cells and gives no model, but the complete row before it
  // still counts. Without columns for them, the cached and write prices stay empty.
  EXPECT_EQ(parse_anthropic(open), (Prices{{"claude-opus-5", {5.0, 25.0, none, none}}}));
  EXPECT_TRUE(parse_anthropic("").empty());
  EXPECT_TRUE(parse_anthropic(std::string("<table>\xff\xfe</table>")).empty());
}

// An island of the pricing component with its props as the page encodes them.
std::string island(std::string_view tier, std::string_view rows, std::string_view name = "TextTokenPricingTables") {
  // In this encoding [0,x] stands for the plain value x and [1,[...]] for an array of further
  // pairs. Quotes become &quot; because the attribute itself is in double quotes.
  const std::string props = R"J({"tier":[0,")J" + std::string(tier) + R"J("],"rows":[1,[)J" + std::string(rows) + "]]}";
  std::string escaped;
  for (char c : props) escaped += c == '"' ? std::string("&quot;") : std::string(1, c);
  return "<astro-island uid=\"x\" props=\"" + escaped + "\" opts=\"{&quot;name&quot;:&quot;" + std::string(name) +
         "&quot;}\"></astro-island>\n";
}

TEST(PriceOpenai, ReadsStandardTierRows) {
  const std::string page =
      island("standard",
             R"J([1,[[0,"GPT-Test (preview)"],[0,1.25],[0,0.125],[0,10]]],)J"
             R"J([1,[[0,"gpt-five"],[0,2],[0,0.2],[0,2.5],[0,20],[0,99]]],)J"
             R"J([1,[[0,"gpt-str"],[0,"$1"],[0,0.1],[0,1]]],)J"
             R"J([1,[[0,"gpt-null"],[0,null],[0,0.1],[0,1]]],)J"
             R"J([1,[[0,"gpt-three"],[0,1],[0,1]]],)J"
             R"J([1,[[0,"gpt space"],[0,1],[0,1],[0,1]]],)J"
             R"J([1,[[0,"gpt-neg"],[0,-1],[0,1],[0,1]]],)J"
             R"J([1,[[0,"gpt-zero"],[0,0],[0,1],[0,1]]],)J"
             R"J([1,[[0,"gpt-nan"],[0,NaN],[0,1],[0,1]]],)J"
             R"J([1,[[0,"gpt-others"],[0,1e308],[0,-1],[0,Infinity],[0,NaN]]],)J"
             R"J([1,[[0,"gpt-bool"],[0,true],[0,1],[0,1]]])J") +
      island("batch", R"J([1,[[0,"gpt-batch"],[0,1],[0,1],[0,1]]])J") +
      island("standard", R"J([1,[[0,"gpt-other"],[0,1],[0,1],[0,1]]])J", "OtherComponent") +
      // An empty props value is skipped, and the islands after it are read.
      "<astro-island props=\"\" opts=\"{&quot;name&quot;:&quot;TextTokenPricingTables&quot;}\"></astro-island>"
      "<astro-island Props=\"x\" opts=\"{}\"></astro-island><astro-islands opts=\"[]\">" +
      island("standard", R"J([1,[[0,"gpt-five"],[0,7],[0,7],[0,7]]],[1,[[0,"gpt-late"],[0,3],[0,0.3],[0,12]]])J");
  // Three prices after the name mean input, cached, output; with four or more, the third is the
  // cache write and the fourth the output. gpt-five has 2, 0.2, 2.5, 20, 99, so its output is 20
  // and the 99 is ignored; its second listing at 7 loses to the first. gpt-three has too few
  // prices. An input that is no positive finite number drops the row, as gpt-neg, gpt-zero and
  // gpt-nan show, while in gpt-others the bad values after the input are just left empty.
  const Prices expected = {
      {"gpt-test", {1.25, 10.0, 0.125, none}},
      {"gpt-five", {2.0, 20.0, 0.2, 2.5}},
      {"gpt-others", {1e308, none, none, none}},
      {"gpt-late", {3.0, 12.0, 0.3, none}},
  };
  EXPECT_EQ(parse_openai(page), expected);
}

TEST(PriceOpenai, MalformedDataRaises) {
  // Nesting this deep must end in an exception; a parser that recursed without a limit could
  // exhaust the stack and take the whole test process down.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string opts = "opts=\"{&quot;name&quot;:&quot;TextTokenPricingTables&quot;}\"";
  // A type-1 pair around no array, and rows that are no array.
  const std::string pairless = "<astro-island " + opts + " props='' props=\"{&quot;tier&quot;:[0,&quot;standard&quot;],&quot;rows&quot;:[1,5]}\">";
  const std::string rowless = "<astro-island " + opts + " props=\"{&quot;tier&quot;:&quot;standard&quot;,&quot;rows&quot;:7}\">";
  const std::vector<std::string> pages = {
           "<astro-island opts=\"[]\">",
           "<astro-island opts=\"{&quot;name&quot;:&quot;TextTokenPricingTables&quot;}\" props=\"[0,5]\">",
           pairless,
           rowless,
           "<astro-island opts=\"{&quot;name&quot;:&quot;TextTokenPricingTables&quot;}\" props=\"" + deep + "\">",
       };
  for (const std::string& page : pages) {
    EXPECT_THROW(parse_openai(page), std::exception) << page.substr(0, 80);
  }
  // Unreadable JSON is skipped, a tag never closed ends the scan.
  EXPECT_TRUE(parse_openai("<astro-island opts=\"{\" props=\"{\">").empty());
  std::string open;
  for (int i = 0; i < 100000; ++i) open += "<astro-island opts=\"";
  EXPECT_TRUE(parse_openai(open).empty());
}

TEST(PriceDevalue, DecodesTypedPairs) {
  // An array is a pair only if it has two elements and starts with the number 0 or 1. [2,5],
  // [true,5] and [0,1,2] therefore stay as they are, while [0,[0,3]] is decoded at both levels and
  // gives 3.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"J({"tier":[0,"standard"],"rows":[1,[[1,[[0,"gpt-test (preview)"],[0,1.25],[0,0.125],[0,10]]]]]})J",
       R"J({"tier":"standard","rows":[["gpt-test (preview)",1.25,0.125,10]]})J"},
      {"[2,5]", "[2,5]"},
      {R"J({"a":[0,5]})J", R"J({"a":5})J"},
      {"[1,[[0,1],[0,2]]]", "[1,2]"},
      {"[0,[0,3]]", "3"},
      {"[true,5]", "[true,5]"},
      {"[0,1,2]", "[0,1,2]"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::dumps(_devalue(core::loads(c.in))), c.out) << c.in;
}

TEST(PriceCrossCheck, TriesTheIdThenTheProviderPrefixes) {
  const Json list = core::loads(
      R"J({"m1":{"mode":"chat"},"anthropic/m1":{"input_cost_per_token":3e-06},"openai/m1":{"input_cost_per_token":9e-06},)J"
      R"J("m2":"x","openai/m2":{"input_cost_per_token":2.5e-06},"m3":{"input_cost_per_token":true},)J"
      R"J("m4":{"input_cost_per_token":"1e-6"},"m5":{"input_cost_per_token":1}})J");
  // The bare m1 entry has no cost, so the prefixes are tried, anthropic/ before openai/: 3e-06 per
  // token wins over 9e-06. The expectation repeats the multiplication by a million because
  // EXPECT_EQ compares doubles exactly.
  EXPECT_EQ(cross_check(&list, "m1"), 3e-06 * 1000000.0);
  // The bare m2 entry is a string and not an object; it is passed over like a missing one.
  EXPECT_EQ(cross_check(&list, "m2"), 2.5e-06 * 1000000.0);
  // A boolean or a number written as text is no price, but the integer of m5 is.
  EXPECT_EQ(cross_check(&list, "m3"), none);
  EXPECT_EQ(cross_check(&list, "m4"), none);
  EXPECT_EQ(cross_check(&list, "m5"), 1000000.0);
  EXPECT_EQ(cross_check(&list, "nowhere"), none);
  // A missing list and one that is no JSON object both mean "no opinion", not an error.
  EXPECT_EQ(cross_check(nullptr, "m1"), none);
  const Json array = core::loads("[1]");
  EXPECT_EQ(cross_check(&array, "m1"), none);
}

}  // namespace
}  // namespace pelmora_shell::price_sync
