/*
 * Runs PriceSync from fetched pages to stored rows, with pages from memory, a clock set by hand
 * and a real database. The fixture PriceRun seeds price rows, serves the pages by URL and prints
 * the table as text, so a test can compare all rows at once. A run reads both providers' pages,
 * sets each price against the stored or built-in one and against the LiteLLM list, then applies,
 * holds or confirms it. decide later settles the held rows. Tests rely on ids counting up from 1
 * in the order of insertion.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/service/sql/engine.hpp"
#include "pelmora_shell/price_sync.hpp"
#include "pelmora_shell/price_sync/pages.hpp"
#include "support/database/test_database.hpp"

namespace pelmora_shell::price_sync {
namespace {

using test_support::Backend;
using testing::anthropic_page;
using testing::litellm_list;
using testing::openai_page;
using testing::Listing;

// The half second shows in the expected rows that times keep their fraction through the database.
constexpr double NOW = 1'800'000'000.5;

std::string opt(const std::optional<double>& v) { return v ? core::format_double(*v) : "None"; }

// One line per change lets a complete list be compared in a single assertion, with a readable
// difference when it fails.
std::string entries(const std::vector<Change>& changes) {
  std::string out;
  for (const Change& c : changes) {
    out += c.model + " " + core::format_double(c.input) + " was " + opt(c.was) + " change " + opt(c.change) +
           " check " + opt(c.cross_check) + ": " + c.note + "\n";
  }
  return out;
}

class PriceRun : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    PELMORA_OPEN_TEST_DATABASE(db, GetParam());
    // As the tenant store opens it: a kernel over the database.
    kernel.emplace(db->url());
    engine = &kernel->engine();
    // The callback looks the page up at the moment of the fetch, so tests may fill or replace
    // pages after SetUp. The clock is shared in the same way: advancing the fixture's clock moves
    // the time that later runs record.
    sync.emplace(*kernel, [this](std::string_view url) { return page(url); }, clock);
  }

  std::string page(std::string_view url) {
    ++fetches[std::string(url)];
    // A URL without a page fails as a 404 would. For a provider that becomes an error in the
    // report; for the LiteLLM list it just means that nothing is cross-checked.
    auto it = pages.find(std::string(url));
    if (it == pages.end())
      throw FetchError("HTTPStatusError", "Client error '404 Not Found' for url '" + std::string(url) + "'");
    return it->second;
  }

  // Seeded rows are recognizable by source 'seed' and fetched 100. The default effective time 0
  // puts them before any row that takes effect at the time of a run.
  void add(std::string_view model, double input, std::string_view status = "active", double effective = 0,
           std::string_view note = "seed") {
    auto c = engine->connect();
    c->execute(
        "INSERT INTO pelmora_prices (model, input, source, fetched, effective, status, note) "
        "VALUES (:model, :input, 'seed', 100, :effective, :status, :note)",
        {{"model", model}, {"input", input}, {"effective", effective}, {"status", status}, {"note", note}});
  }

  // Every row, ascending id: id model input status effective fetched note.
  std::string rows() {
    std::string out;
    auto c = engine->connect();
    for (const auto& row :
         c->execute("SELECT id, model, input, status, effective, fetched, note, source FROM pelmora_prices ORDER BY id").rows) {
      // The source is printed for rows that were not seeded, so rows written by a run end in " @"
      // and the URL they were read from.
      out += std::to_string(row.at(0).as_int()) + " " + row.at(1).as_text() + " " +
             core::format_double(row.at(2).as_double()) + " " + row.at(3).as_text() + " " +
             core::format_double(row.at(4).as_double()) + " " + core::format_double(row.at(5).as_double()) + " " +
             row.at(6).as_text() + (row.at(7).as_text() == "seed" ? "" : " @" + row.at(7).as_text()) + "\n";
    }
    return out;
  }

  // Members are destroyed in reverse order: sync goes first, then the clock and the kernel it was
  // built with, and the database last. Moving sync or kernel up would break that.
  std::optional<test_support::TestDatabase> db;
  std::optional<storage::kernel::Kernel> kernel;
  sql::Engine* engine = nullptr;
  core::ManualClock clock{NOW};
  std::map<std::string, std::string> pages;
  std::map<std::string, int> fetches;
  std::optional<PriceSync> sync;
};

// Each model of one run meets another row of the decision table.
TEST_P(PriceRun, DecisionTable) {
  add("claude-case-1", 10);
  add("claude-case-2", 10);
  add("claude-case-3", 10);
  add("claude-case-4", 10);
  add("claude-case-5", 10);
  add("claude-case-6", 10);
  // An old price of 0 allows no relative change, so the new price of 3 is applied with an empty
  // change instead of being held.
  add("claude-case-7", 0);
  add("claude-case-8", 9);
  add("claude-case-9", 9);
  // Cases 1 to 4 sit around the limit of 50%: from 10 to 15 or 5 is exactly half and applied,
  // 15.01 and 4.99 are held. Case 5 differs by so little that it counts as the same price.
  pages[ANTHROPIC_URL()] = anthropic_page({
      {"Claude Case 1", 15},       {"Claude Case 2", 5},       {"Claude Case 3", 15.01},
      {"Claude Case 4", 4.99},     {"Claude Case 5", 10.0000000005}, {"Claude Case 6", 10},
      {"Claude Case 7", 3},        {"Claude Case 8", 10},      {"Claude Case 9", 10},
      {"Claude Case 10", 7},       {"Claude Case 11", 7},      {"Claude Case 12", 4},
      {"Claude Opus 5", 5},        {"Claude Sonnet 4.6", 3},   {"Claude Haiku 4.5", 1.2},
  });
  // claude-case-12 is on both pages, at 4 and at 6, and the OpenAI reading wins, as price and
  // source of row 13 show. It is also the fifth model here, and a page with fewer than five is
  // refused.
  pages[OPENAI_URL()] = openai_page({{"gpt-x1", 1}, {"gpt-x2", 2}, {"gpt-x3", 3}, {"gpt-x4", 4},
                                     {"claude-case-12", 6}});
  // These are prices per token, so 1.15e-05 is 11.5 per million. Against a reading of 10 that is
  // disputed, while 11 for case 9 is near enough. The list's 20 for case 6 goes unused, because
  // that price equals the stored row and is merely confirmed.
  pages[LITELLM_URL()] = litellm_list({{"claude-case-6", 2e-05},
                                       {"claude-case-8", 1.15e-05},
                                       {"claude-case-9", 1.1e-05},
                                       {"claude-case-11", 1.2e-05},
                                       {"claude-sonnet-4-6", 8e-06}});
  const std::string seeded = rows();

  const Report dry = sync->run();
  EXPECT_EQ(rows(), seeded) << "a dry run writes nothing";
  EXPECT_EQ(dry.at, NOW);
  // Changes are sorted by id as text, which puts case-10 before case-2. No row was seeded for
  // claude-haiku-4-5, so its old price of 1.0 is the built-in one; 1.2 - 1.0 in doubles gives the
  // 0.19999999999999996.
  EXPECT_EQ(entries(dry.applied),
            "claude-case-1 15.0 was 10.0 change 0.5 check None: price changed\n"
            "claude-case-10 7.0 was None change None check None: new model\n"
            "claude-case-12 6.0 was None change None check None: new model\n"
            "claude-case-2 5.0 was 10.0 change -0.5 check None: price changed\n"
            "claude-case-7 3.0 was 0.0 change None check None: price changed\n"
            "claude-case-9 10.0 was 9.0 change 0.1111111111111111 check 11.0: price changed\n"
            "claude-haiku-4-5 1.2 was 1.0 change 0.19999999999999996 check None: price changed\n"
            "gpt-x1 1.0 was None change None check None: new model\n"
            "gpt-x2 2.0 was None change None check None: new model\n"
            "gpt-x3 3.0 was None change None check None: new model\n"
            "gpt-x4 4.0 was None change None check None: new model\n");
  // claude-sonnet-4-6 is held although its price equals the built-in 3.0: with no stored row to
  // confirm, the reading is still cross-checked, and the list says 8.
  EXPECT_EQ(entries(dry.pending),
            "claude-case-11 7.0 was None change None check 12.0: cross-check disagrees: LiteLLM 12\n"
            "claude-case-3 15.01 was 10.0 change 0.501 check None: change over 50%\n"
            "claude-case-4 4.99 was 10.0 change -0.501 check None: change over 50%\n"
            "claude-case-8 10.0 was 9.0 change 0.1111111111111111 check 11.5: cross-check disagrees: LiteLLM 11.5\n"
            "claude-sonnet-4-6 3.0 was 3.0 change 0.0 check 8.0: cross-check disagrees: LiteLLM 8\n");
  EXPECT_EQ(dry.unchanged, 3);  // case 5 and 6 confirmed, claude-opus-5 as built-in
  EXPECT_TRUE(dry.errors.empty());
  EXPECT_EQ(dry.applied_n, 11);
  EXPECT_EQ(dry.pending_n, 5);

  const Report applied = sync->run(true);
  // A dry run and a real run must come to the same decisions, since the first serves as a preview
  // of the second.
  EXPECT_EQ(report_text(applied), report_text(dry));
  const std::string a = " @" + ANTHROPIC_URL() + "\n", o = " @" + OPENAI_URL() + "\n";
  // A changed price is a new row and the old one stays active, so the history is kept. A
  // confirmation moves just the fetched time, as in rows 5 and 6; row 5 even keeps 10.0 and not
  // the slightly different reading. New models applied at once take effect from 0, changed and
  // held prices from the time of the run.
  EXPECT_EQ(rows(),
            "1 claude-case-1 10.0 active 0.0 100.0 seed\n"
            "2 claude-case-2 10.0 active 0.0 100.0 seed\n"
            "3 claude-case-3 10.0 active 0.0 100.0 seed\n"
            "4 claude-case-4 10.0 active 0.0 100.0 seed\n"
            "5 claude-case-5 10.0 active 0.0 1800000000.5 seed\n"
            "6 claude-case-6 10.0 active 0.0 1800000000.5 seed\n"
            "7 claude-case-7 0.0 active 0.0 100.0 seed\n"
            "8 claude-case-8 9.0 active 0.0 100.0 seed\n"
            "9 claude-case-9 9.0 active 0.0 100.0 seed\n"
            "10 claude-case-1 15.0 active 1800000000.5 1800000000.5 price changed" + a +
            "11 claude-case-10 7.0 active 0.0 1800000000.5 new model" + a +
            "12 claude-case-11 7.0 pending 1800000000.5 1800000000.5 cross-check disagrees: LiteLLM 12" + a +
            "13 claude-case-12 6.0 active 0.0 1800000000.5 new model" + o +
            "14 claude-case-2 5.0 active 1800000000.5 1800000000.5 price changed" + a +
            "15 claude-case-3 15.01 pending 1800000000.5 1800000000.5 change over 50%" + a +
            "16 claude-case-4 4.99 pending 1800000000.5 1800000000.5 change over 50%" + a +
            "17 claude-case-7 3.0 active 1800000000.5 1800000000.5 price changed" + a +
            "18 claude-case-8 10.0 pending 1800000000.5 1800000000.5 cross-check disagrees: LiteLLM 11.5" + a +
            "19 claude-case-9 10.0 active 1800000000.5 1800000000.5 price changed" + a +
            "20 claude-haiku-4-5 1.2 active 1800000000.5 1800000000.5 price changed" + a +
            "21 claude-opus-5 5.0 active 0.0 1800000000.5 recorded (same as built-in)" + a +
            "22 claude-sonnet-4-6 3.0 pending 1800000000.5 1800000000.5 cross-check disagrees: LiteLLM 8" + a +
            "23 gpt-x1 1.0 active 0.0 1800000000.5 new model" + o + "24 gpt-x2 2.0 active 0.0 1800000000.5 new model" + o +
            "25 gpt-x3 3.0 active 0.0 1800000000.5 new model" + o + "26 gpt-x4 4.0 active 0.0 1800000000.5 new model" + o);
  EXPECT_EQ(sync->last_success(), NOW);
  // Both the row at 10 and the row at 15 are active; the one with the later effective time is the
  // current price.
  EXPECT_EQ(sync->current().at("claude-case-1").at("input").as_double(), 15.0);
  // 26 rows less the 5 pending ones: older active rows are counted too, so this is more than the
  // number of models.
  EXPECT_EQ(sync->current_rows().size(), 21u);
}

TEST_P(PriceRun, UnreadableSourcesChangeNothing) {
  const std::string long_message(400, 'x');
  // Four models are too few, five are enough; a failed fetch is reported by
  // kind, its text cut to 300 characters.
  pages[ANTHROPIC_URL()] = anthropic_page({{"Claude A 1", 1}, {"Claude B 1", 1}, {"Claude C 1", 1}, {"Claude D 1", 1}});
  pages[OPENAI_URL()] = openai_page({{"gpt-a", 1}, {"gpt-b", 1}, {"gpt-c", 1}, {"gpt-d", 1}, {"gpt-e", 1}});
  Report report = sync->run(true);
  // A refused page costs its own provider only: the five OpenAI models are applied in the same
  // run.
  EXPECT_EQ(report.errors, std::vector<std::string>{"anthropic: only 4 models read; page layout may have changed"});
  EXPECT_EQ(report.applied_n, 5);

  sync.emplace(*kernel, [&](std::string_view url) -> std::string {
    if (url == OPENAI_URL()) throw FetchError("Timeout", long_message);
    return "<html>\xc3\xa9</html>";
  }, clock);
  const std::string before = rows();
  report = sync->run(true);
  ASSERT_EQ(report.errors.size(), 2u);
  EXPECT_EQ(report.errors[0], "anthropic: only 0 models read; page layout may have changed");
  // The 17 is the length of "openai: Timeout: ", so the limit of 300 covers the whole entry and
  // not the message alone.
  EXPECT_EQ(report.errors[1], "openai: Timeout: " + long_message.substr(0, 300 - 17));
  EXPECT_EQ(report.applied_n + report.pending_n + report.unchanged, 0);
  EXPECT_EQ(rows(), before) << "nothing is written, not even a confirmation";

  // A reader that refuses the page, and a cross-check list that is no JSON.
  sync.emplace(*kernel, [&](std::string_view url) -> std::string {
    if (url == OPENAI_URL()) return "<astro-island opts=\"[1]\">";
    if (url == LITELLM_URL()) return "{not json";
    // The Claude page of the first run was refused, so no Claude rows are stored and all five
    // readings are new models. The price of 9 is therefore no jump that would be held.
    return anthropic_page({{"Claude A 1", 9}, {"Claude B 1", 1}, {"Claude C 1", 1}, {"Claude D 1", 1}, {"Claude E 1", 1}});
  }, clock);
  report = sync->run();
  EXPECT_EQ(report.errors, std::vector<std::string>{"openai: ReaderError: island opts are not an object"});
  EXPECT_EQ(report.applied_n, 5);
  EXPECT_EQ(report.pending_n, 0) << "no list, no dispute";
}

// Hostile readings give a report every time, and no active row that is no
// price; both databases end with the same rows.
TEST_P(PriceRun, HostilePagesGiveAReportAndNoBadRow) {
  // The two ids sit on either side of the longest length accepted: 120 characters are stored, 121
  // drop the row.
  const std::string id120(120, 'g'), id121(121, 'h');
  const std::string rows_json =
      R"J([1,[[0,"gpt-nan"],[0,NaN],[0,1],[0,1]]],[1,[[0,"gpt-inf"],[0,Infinity],[0,1],[0,1]]],)J"
      R"J([1,[[0,"gpt-neg"],[0,-1],[0,1],[0,1]]],[1,[[0,"gpt-zero"],[0,0],[0,1],[0,1]]],)J"
      R"J([1,[[0,"gpt-big"],[0,1e308],[0,-1],[0,NaN],[0,Infinity]]],)J"
      R"J([1,[[0,")J" + id121 + R"J("],[0,1],[0,1],[0,1]]],[1,[[0,")J" + id120 + R"J("],[0,1],[0,1],[0,1]]],)J"
      R"J([1,[[0,"gpt-a"],[0,1],[0,1],[0,1]]],[1,[[0,"gpt-b"],[0,2],[0,1],[0,1]]],[1,[[0,"gpt-c"],[0,3],[0,1],[0,1]]])J";
  std::string props = R"J({"tier":[0,"standard"],"rows":[1,[)J" + rows_json + "]]}";
  std::string escaped;
  for (char c : props) escaped += c == '"' ? std::string("&quot;") : std::string(1, c);
  pages[OPENAI_URL()] = "<astro-island props=\"" + escaped +
                        "\" opts=\"{&quot;name&quot;:&quot;TextTokenPricingTables&quot;}\">";
  // Nesting far beyond any reader's depth, inside tags never closed.
  pages[ANTHROPIC_URL()] = std::string(100000, '[') + std::string(100000, '<') + "<table><tr><td>";
  // A list nested too deeply to parse is treated like no list at all: no error in the report and
  // no disputes.
  pages[LITELLM_URL()] = std::string(100000, '[') + std::string(100000, ']');
  const Report report = sync->run(true);
  EXPECT_EQ(report.errors, std::vector<std::string>{"anthropic: only 0 models read; page layout may have changed"});
  // gpt-big, the id of 120 letters, gpt-a, gpt-b and gpt-c remain, just enough to reach the
  // minimum of five.
  EXPECT_EQ(report.applied_n, 5);
  auto c = engine->connect();
  std::string active;
  for (const auto& row : c->execute("SELECT model, input, cached, output FROM pelmora_prices ORDER BY id").rows) {
    active += row.at(0).as_text().substr(0, 8) + " " + core::format_double(row.at(1).as_double()) + " " +
              (row.at(2).is_null() ? "null" : core::format_double(row.at(2).as_double())) + " " +
              (row.at(3).is_null() ? "null" : core::format_double(row.at(3).as_double())) + "\n";
  }
  // gpt-big keeps its huge but finite input, while its negative cached price and infinite output
  // are stored as null. The first line is the long id, cut to eight letters for printing.
  EXPECT_EQ(active,
            "gggggggg 1.0 1.0 1.0\n"
            "gpt-a 1.0 1.0 1.0\n"
            "gpt-b 2.0 1.0 1.0\n"
            "gpt-big 1e+308 null null\n"
            "gpt-c 3.0 1.0 1.0\n");

  // A deeply nested island is a page the reader refuses.
  pages[OPENAI_URL()] = "<astro-island props=\"" + std::string(100000, '[') +
                        "\" opts=\"{&quot;name&quot;:&quot;TextTokenPricingTables&quot;}\">";
  const Report deep = sync->run(true);
  // The Anthropic page is still unreadable and its error comes first, so the refused island is the
  // second entry.
  ASSERT_EQ(deep.errors.size(), 2u);
  EXPECT_TRUE(deep.errors[1].starts_with("openai: ReaderError: ")) << deep.errors[1];
}

TEST_P(PriceRun, ANewHeldReadingSupersedesTheOlderOne) {
  add("claude-held-1", 10);
  add("claude-held-1", 30, "pending", 50, "change over 50%");
  add("claude-kept-1", 10);
  add("claude-kept-1", 30, "pending", 50, "change over 50%");
  add("claude-other-1", 30, "pending", 50, "change over 50%");
  // Against the active 10, Held at 40 is beyond the limit and held again, while Kept at 11 is
  // applied. Other is not on the page at all, and the three new models bring the page up to five.
  pages[ANTHROPIC_URL()] = anthropic_page({{"Claude Held 1", 40}, {"Claude Kept 1", 11}, {"Claude New 1", 1},
                                           {"Claude New 2", 1}, {"Claude New 3", 1}});
  sync->run(true);
  const std::string r = rows();
  // The older held row is rejected, not deleted, and keeps its price and times. Otherwise an
  // operator could find two open rows for one model and approve the outdated one.
  EXPECT_NE(r.find("2 claude-held-1 30.0 rejected 50.0 100.0 superseded by a newer reading\n"), std::string::npos) << r;
  // An applied reading does not settle an older held row: that one still waits for an operator.
  // The same holds for a model that was not read in this run.
  EXPECT_NE(r.find("4 claude-kept-1 30.0 pending 50.0 100.0 change over 50%\n"), std::string::npos) << r;
  EXPECT_NE(r.find("5 claude-other-1 30.0 pending 50.0 100.0 change over 50%\n"), std::string::npos) << r;
  EXPECT_NE(r.find(" claude-held-1 40.0 pending 1800000000.5 1800000000.5 change over 50% @"), std::string::npos) << r;
  EXPECT_NE(r.find(" claude-kept-1 11.0 active 1800000000.5 1800000000.5 price changed @"), std::string::npos) << r;
}

TEST_P(PriceRun, FiveThousandModelsInOneTransaction) {
  Listing many;
  // The loop variable serves as version number, which makes 5000 distinct ids, with prices from 1
  // to 7.
  for (int i = 0; i < 5000; ++i) many.emplace_back("Claude Bulk " + std::to_string(i), 1 + i % 7);
  pages[ANTHROPIC_URL()] = anthropic_page(many);
  pages[OPENAI_URL()] = openai_page({{"gpt-a", 1}, {"gpt-b", 1}, {"gpt-c", 1}, {"gpt-d", 1}, {"gpt-e", 1}});
  const Report first = sync->run(true);
  EXPECT_EQ(first.applied_n, 5005);
  EXPECT_EQ(sync->current().size(), 5005u);
  // Read again: every model is confirmed.
  clock.advance(86400);
  const Report second = sync->run(true);
  EXPECT_EQ(second.unchanged, 5005);
  EXPECT_EQ(second.applied_n + second.pending_n, 0);
  // The second run applied nothing, so the confirmations alone move the time of the last success.
  EXPECT_EQ(sync->last_success(), NOW + 86400);
}

TEST_P(PriceRun, DecideApprovesOrRejectsOnePendingRow) {
  add("claude-a-1", 10);
  add("claude-a-1", 30, "pending", 50, "change over 50%");
  add("claude-b-1", 30, "pending", 60, "change over 50%");
  ASSERT_EQ(sync->pending().size(), 2u);
  clock.advance(10);
  // The id is read as a number, so "0002" means row 2. decide returns the row as it was before the
  // decision: still pending, with its old effective time.
  const core::JsonObject before = sync->decide("0002", true);
  EXPECT_EQ(before.at("status").as_string(), "pending");
  EXPECT_EQ(before.at("effective").as_double(), 50.0);
  EXPECT_EQ(before.at("model").as_string(), "claude-a-1");
  EXPECT_TRUE(before.at("cached").is_null());
  EXPECT_EQ(before.size(), 11u);
  // Approval makes the price effective from the moment of the decision, here ten seconds after
  // NOW. With its former time of 50 it would claim to have applied long before anyone approved it.
  EXPECT_EQ(sync->current().at("claude-a-1").at("effective").as_double(), NOW + 10);
  EXPECT_EQ(sync->current().at("claude-a-1").at("note").as_string(), "change over 50%");

  // Once decided, a row cannot be decided again, whichever way its id is written. The message
  // repeats the text as given, spaces and zeros included.
  for (const char* again : {"2", " 2 ", "0002"}) {
    try {
      sync->decide(again, false);
      ADD_FAILURE() << again;
    } catch (const core::MissingKey& e) {
      EXPECT_EQ(std::string(e.what()), std::string("no pending price ") + again);
    }
  }
  EXPECT_THROW(sync->decide("1", true), core::MissingKey) << "an active row is not pending";
  // A well-formed number too large for an id is reported as not pending; text that is no whole
  // number is an invalid value instead.
  EXPECT_THROW(sync->decide("99999999999999999999", true), core::MissingKey);
  for (const char* bad : {"", "x", "1.5", "1_", "--1"}) EXPECT_THROW(sync->decide(bad, true), core::InvalidValue) << bad;
  // Rejection changes the status and leaves the effective time of 60 and the note as they were.
  sync->decide("3", false);
  EXPECT_TRUE(sync->pending().empty());
  EXPECT_EQ(rows().find("3 claude-b-1 30.0 rejected 60.0 100.0 change over 50%"), rows().find("3 claude-b-1"));
}

// Two operators decide the same row at once: one decision wins, the other
// fails as not pending.
TEST_P(PriceRun, ConcurrentApproveAndRejectOneWins) {
  for (int round = 0; round < 20; ++round) {
    add("claude-race-1", 30, "pending", 50, "change over 50%");
    // Each round adds one row to a table that starts empty, so round 0 decides id 1 and round 19
    // decides id 20.
    const std::string id = std::to_string(round + 1);
    std::atomic<int> wins{0}, losses{0};
    std::vector<std::thread> threads;
    for (bool approve : {true, false}) {
      // approve is captured by value because the loop variable is gone or changed by the time the
      // thread reads it; the captured references stay valid until the joins below.
      threads.emplace_back([&, approve] {
        try {
          sync->decide(id, approve);
          ++wins;
        } catch (const core::MissingKey&) {
          // MissingKey is the one failure the loser may see. Another exception would leave the
          // thread function and end the process.
          ++losses;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(losses.load(), 1);
  }
  EXPECT_TRUE(sync->pending().empty());
}

TEST_P(PriceRun, EmptyTableAndSecondConstruction) {
  EXPECT_TRUE(sync->current().empty());
  EXPECT_TRUE(sync->current_rows().empty());
  EXPECT_TRUE(sync->pending().empty());
  EXPECT_EQ(sync->last_success(), std::nullopt);
  add("claude-a-1", 1, "rejected");
  // A second PriceSync on a database already in use must find the existing rows. It gets an empty
  // fetcher, which is enough because nothing is fetched here.
  PriceSync again(*kernel, {}, clock);
  // The last success comes from the stored fetched times and counts a rejected row as well,
  // although that row gives no current price.
  EXPECT_EQ(again.last_success(), 100.0);
  EXPECT_TRUE(again.current().empty());
}

// Every test of the fixture runs once per database, so SQL that behaves differently on SQLite and
// Postgres shows up as a failure on one of them.
INSTANTIATE_TEST_SUITE_P(Databases, PriceRun, ::testing::Values(Backend::SqliteFile, Backend::Postgres),
                         test_support::backend_test_name);

}  // namespace
}  // namespace pelmora_shell::price_sync
