/*
 * Checks the text that compaction::summarize writes for a stretch of history, the table of exact
 * texts behind its handles, and the steps of Build that shrink the text to its budget. Histories
 * are JSON literals passed through summarize_json or are built turn by turn with History, which
 * can write both request shapes. Most expectations cut one section out of the finished text with
 * part() and compute the handles in it with marker_of(), so they depend on the stored text down to
 * the byte. The Build tests work on a single object instead, whose stored table and shown counts
 * carry over from one call to the next.
 */
#include "brindlecoast/service/compaction.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/compaction/summary.hpp"

namespace {

using brindlecoast::core::Json;
using brindlecoast::core::strict_loads;
namespace compaction = brindlecoast::service::compaction;

// Written as UTF-8 bytes so that the comparison does not depend on how the compiler reads the
// source file.
const std::string kEllipsis = "\xE2\x80\xA6";
const std::string kArrow = "\xE2\x86\x92";

// Summarises the items as turns 2 to 3, with no earlier summaries, no target shape and no expand
// loop. Those turn numbers are just printed in the opening and need not match the number of items.
compaction::Summary summarize_json(std::string_view items, std::string_view shape = "messages",
                                   compaction::Features features = {}) {
  // The parsed items are gone when the function returns, so the Summary has to own its text and
  // its stored entries.
  const Json parsed = strict_loads(items);
  return compaction::summarize(parsed.as_array(), shape, 2, 3, {}, std::nullopt, false, features);
}

TEST(CompactionSummary, ALongResultStandsBehindItsHandle) {
  const std::string items = R"([{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":")" + std::string(5000, 'x') + R"("}]}])";
  const compaction::Summary summary = summarize_json(items);
  // The tail of the last line may take 90 characters, here 89 letters and the ellipsis. The handle
  // is written out instead of computed, so that a change of the hash itself is noticed.
  const std::string ending = "Tool results, oldest first:\n- Bash ls " + kArrow + " 1 lines, ends: " + std::string(89, 'x') +
                             kEllipsis + " [pelmora:tool h=c59d3c0480cc2d71d8f646e7]";
  // Without this check a shorter text would make the subtraction below wrap around and substr
  // throw, which hides the actual text from the failure message.
  ASSERT_GE(summary.text.size(), ending.size());
  EXPECT_EQ(summary.text.substr(summary.text.size() - ending.size()), ending);
  ASSERT_EQ(summary.stored.size(), 1u);
  EXPECT_EQ(summary.stored[0].first, "c59d3c0480cc2d71d8f646e7");
  EXPECT_EQ(summary.stored[0].second, std::string(5000, 'x'));
}

TEST(CompactionSummary, HandlesAreTheDigestsLeadingDigits) {
  // Fixed digits again, because handles from earlier requests must still lead to their texts;
  // comparing _handle with itself would not show a change.
  EXPECT_EQ(compaction::_handle("x"), "2d711642b726b04401627ca9");
  EXPECT_NE(compaction::_handle("xy"), compaction::_handle("xz"));
  // A lone surrogate hashes as its generalized UTF-8 bytes, not refused.
  const std::string surrogate = strict_loads(R"("\ud800")").as_string();
  // The parser turns the escape into the three bytes ED A0 80, the form a surrogate would have in
  // UTF-8, so both spellings must reach the same handle.
  EXPECT_EQ(compaction::_handle(surrogate), compaction::_handle("\xED\xA0\x80"));
  EXPECT_EQ(compaction::_handle(surrogate).size(), 24u);
}

TEST(CompactionSummary, OneLineCollapsesAndClips) {
  struct Case {
    std::string text;
    // Counted in characters, with the ellipsis included.
    std::size_t limit;
    std::string expected;
  };
  // At a limit of 120, 120 letters stay whole and 121 become 119 and the ellipsis, so the result
  // does not exceed the limit. "abc def" at 5 keeps its first four characters, blank included, and
  // then the ellipsis. Four accented letters at 3 keep two, although each takes two bytes. The
  // literal with the wide blank is split because "b" is a hex digit and would join the escape.
  const std::vector<Case> cases = {
      {" \n\tab  \n cd\t ", 120, "ab cd"},
      {std::string(120, 'a'), 120, std::string(120, 'a')},
      {std::string(121, 'a'), 120, std::string(119, 'a') + kEllipsis},
      {"abc def", 5, "abc " + kEllipsis},  // the space before the cut stays
      {"a\xC2\xA0\xE3\x80\x80" "b", 120, "a b"},  // no-break and ideographic spaces
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 3, "\xC3\xA9\xC3\xA9\xC3\xA9"},  // characters, not bytes
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 3, "\xC3\xA9\xC3\xA9" + kEllipsis},
  };
  for (const Case& c : cases) EXPECT_EQ(compaction::_one_line(c.text, c.limit), c.expected) << c.text;
}

TEST(CompactionSummary, SentencesSplitAfterStopsAndAtLineFeeds) {
  using V = std::vector<std::string>;
  // A stop ends a sentence when white space follows; a line feed ends one in any case.
  EXPECT_EQ(compaction::_sentences("One. Two!\nthree"), (V{"One.", "Two!", "three"}));
  // The dots in "v1.2" and "file.txt" have no blank behind them and do not split. The rule knows
  // no abbreviations, so "e.g." does end a sentence.
  EXPECT_EQ(compaction::_sentences("v1.2 file.txt e.g. this"), (V{"v1.2 file.txt e.g.", "this"}));
  EXPECT_EQ(compaction::_sentences("a\n\n\nb?  c"), (V{"a", "b?", "c"}));
  EXPECT_EQ(compaction::_sentences(""), V{});
  EXPECT_EQ(compaction::_sentences(" \n \t"), V{});
}

TEST(CompactionSummary, FeaturesCountEachPieceExactly) {
  struct Case {
    std::string value;
    bool ledgers, files;
  };
  // The value is split at commas and each piece is compared as it stands. The blank in "ledgers,
  // files" makes the second piece " files", which matches nothing. Case counts, empty pieces do no
  // harm, and unknown names are ignored without an error.
  const std::vector<Case> cases = {
      {"", false, false},          {"ledgers,files", true, true}, {"ledgers, files", true, false},
      {"LEDGERS", false, false},   {",,files,", false, true},     {"file,ledger", false, false},
  };
  for (const Case& c : cases) {
    const compaction::Features f = compaction::Features::parse(c.value);
    EXPECT_EQ(f.ledgers, c.ledgers) << c.value;
    EXPECT_EQ(f.files, c.files) << c.value;
  }
}

}  // namespace

namespace {

using brindlecoast::core::JsonArray;
using brindlecoast::core::JsonObject;

// The en dash of number ranges and, below it, the multiplication sign in front of edit counts,
// both as UTF-8 bytes.
const std::string kDash = "\xE2\x80\x93";
const std::string kTimes = "\xC3\x97";

// A history in either request shape, built turn by turn.
class History {
 public:
  // The shape is fixed at construction, so one history cannot mix items of the two request
  // formats.
  explicit History(std::string shape = "messages") : shape_(std::move(shape)) {}

  // Returns the object itself, which lets a test write a conversation as one chain of calls.
  History& user(const std::string& text) {
    items_.push_back(message("user", text));
    return *this;
  }
  History& assistant(const std::string& text) {
    items_.push_back(message("assistant", text));
    return *this;
  }
  // Adds two items, the call and its result, so each use moves the turn count on by two. The error
  // flag has an effect in the messages shape alone; in the other shape a failure has to show in
  // the result's text.
  History& tool(const std::string& name, const Json& input, const std::string& result, bool error = false) {
    // Taken from the length before anything is added. The list just grows, so ids do not repeat:
    // two calls in a row get call0 and call2.
    const std::string id = "call" + std::to_string(items_.size());
    if (shape_ == "messages") {
      items_.push_back(Json::object(
          {{"role", "assistant"},
           {"content", Json::array({Json::object({{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}})})}}));
      JsonObject block{{"type", "tool_result"}, {"tool_use_id", id}, {"content", result}};
      // Set just for failures, so a successful result leaves the key out instead of carrying
      // false.
      if (error) block.set("is_error", true);
      items_.push_back(Json::object({{"role", "user"}, {"content", Json::array({Json(std::move(block))})}}));
    } else {
      // This shape carries arguments as a string of JSON, so the input is serialised once more
      // here.
      items_.push_back(Json::object({{"type", "function_call"}, {"call_id", id}, {"name", name},
                                     {"arguments", brindlecoast::core::dumps(input)}}));
      items_.push_back(Json::object({{"type", "function_call_output"}, {"call_id", id}, {"output", result}}));
    }
    return *this;
  }

  // Numbers the turns from 1 to the count of items, which is where ranges such as 1 to 7 in the
  // expected openings come from.
  compaction::Summary summarize(compaction::Features features = {}, std::optional<std::string_view> target = {},
                                const std::vector<std::string>& previous = {}) const {
    return compaction::summarize(items_, shape_, 1, static_cast<std::int64_t>(items_.size()), previous, target, false,
                                 features);
  }
  // A reference to the live list; a test that wants to compare it with a later state has to copy
  // it.
  const JsonArray& items() const { return items_; }

 private:
  Json message(const std::string& role, const std::string& text) const {
    if (shape_ == "messages") return Json::object({{"role", role}, {"content", text}});
    return Json::object({{"type", "message"}, {"role", role}, {"content", text}});
  }
  std::string shape_;
  JsonArray items_;
};

// The feature that is not named keeps its default, which leaves it switched off.
const compaction::Features kLedgers{.ledgers = true};
const compaction::Features kFiles{.files = true};

// Every marker in the text names an entry of the table.
void expect_markers_stored(const compaction::Summary& summary) {
  const std::string open = "[pelmora:tool h=";
  // Moves on by one character from each hit, so markers that follow each other closely are all
  // visited.
  for (std::size_t at = summary.text.find(open); at != std::string::npos; at = summary.text.find(open, at + 1)) {
    // A handle is 24 characters long, and the closing bracket comes right after it.
    const std::string handle = summary.text.substr(at + open.size(), 24);
    if (handle.starts_with("...")) continue;  // the fetch sentence's example
    const bool found = std::any_of(summary.stored.begin(), summary.stored.end(),
                                   [&](const auto& entry) { return entry.first == handle; });
    EXPECT_TRUE(found) << handle;
  }
  // The opposite direction: each stored text must hash to the handle it is filed under. An entry
  // that no marker mentions is not reported.
  for (const auto& [handle, text] : summary.stored) EXPECT_EQ(compaction::_handle(text), handle);
}

// The part of the summary that starts with `heading`, up to the next blank line.
std::string part(const std::string& text, const std::string& heading) {
  // Sections are separated by blank lines, so the heading is looked for right behind one. The same
  // words inside a line do not match, and the opening paragraph, which has no blank line before
  // it, cannot be found this way.
  const std::size_t at = text.find("\n\n" + heading);
  // An empty result means that the section is absent, and several tests rely on that to check that
  // something is left out.
  if (at == std::string::npos) return {};
  // Starts behind the two line feeds just found, or it would find them again. A section with a
  // blank line in its own text is cut there.
  const std::size_t end = text.find("\n\n", at + 2);
  return text.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
}

const std::string& stored_text(const compaction::Summary& summary, const std::string& handle) {
  for (const auto& entry : summary.stored) {
    if (entry.first == handle) return entry.second;
  }
  // Static, because the function returns a reference that must outlive the call. The text makes a
  // missing handle readable in a failure message.
  static const std::string none = "(not stored)";
  return none;
}

// Counts characters instead of bytes, as the budget does; dashes, arrows and ellipses take two or
// three bytes each. The result is signed to compare with SUMMARY_CHARS.
std::int64_t text_chars(std::string_view text) {
  return static_cast<std::int64_t>(brindlecoast::core::text::length(text));
}

// The marker expected for a text, computed with the same hash as the code under test. An
// expectation that uses it proves which text was stored, not that the hash is right.
std::string marker_of(std::string_view text) { return "[pelmora:tool h=" + compaction::_handle(text) + "]"; }

TEST(CompactionSummary, TheOpeningParagraphIsFixedByteForByte) {
  const std::string lead =
      "[pelmora:compacted] To save context, Pelmora compacted the earlier part of this conversation (turns 4" + kDash +
      "9: 0 tool results). What follows was extracted from it automatically. ";
  const std::string end =
      " Every other handle below (tool inputs, notes, notices, older messages) is exact too: fetch rather than guess or "
      "redo work.";
  const std::string tool =
      "Each result marked [pelmora:tool h=...] is stored exactly: call the expand_code tool (or pelmora_expand_code) "
      "with its handle to get the full text back before relying on details that are not shown here.";
  const std::string mcp =
      "Your tools are unchanged. Each result marked [pelmora:tool h=...] is stored exactly: call the pelmora_recovery "
      "MCP server's expand_code tool (listed as mcp__pelmora_recovery__expand_code) with its handle to get the full "
      "text back before relying on details that are not shown here.";
  const std::string loop =
      "Each result marked [pelmora:tool h=...] is stored exactly: call the pelmora_expand_code tool with its handle to "
      "get the full text back before relying on details that are not shown here.";
  struct Case {
    std::string shape;
    std::optional<std::string_view> target;
    bool expand_loop;
    std::string fetch;
  };
  // A target that is given and not empty decides which tool the reader is told to call; otherwise
  // the history's own shape does. An empty target therefore behaves like none. The expand loop
  // changes the sentence for input alone and is ignored for messages.
  const std::vector<Case> cases = {
      {"messages", std::nullopt, false, tool}, {"input", std::nullopt, false, mcp},
      {"messages", "input", false, mcp},       {"input", "messages", false, tool},
      {"input", "", false, mcp},               {"input", std::nullopt, true, loop},
      {"messages", std::nullopt, true, tool},
  };
  for (const Case& c : cases) {
    // No items at all: the opening still appears, counts 0 tool results, and is the whole text,
    // with nothing stored.
    const compaction::Summary summary = compaction::summarize({}, c.shape, 4, 9, {}, c.target, c.expand_loop, {});
    EXPECT_EQ(summary.text, lead + c.fetch + end) << c.shape << " " << c.expand_loop;
    EXPECT_TRUE(summary.stored.empty());
  }
  // The fixed characters are these exact bytes.
  EXPECT_NE(lead.find("4\xE2\x80\x93" "9"), std::string::npos);
}

TEST(CompactionSummary, ReportsAreTheLastNotesBeforeHumanMessages) {
  const compaction::Summary summary = History()
                                          .assistant("report one")
                                          .user("next")
                                          .assistant("note before a tool")
                                          .tool("Bash", Json::object({{"command", "ls"}}), "a")
                                          .user("again")
                                          .assistant("trailing note")
                                          .summarize();
  // A note is a report when the next thing in the history is a message from the user. "note before
  // a tool" has a call between it and "again", and "trailing note" has nothing behind it, so both
  // are progress notes.
  EXPECT_EQ(part(summary.text, "What the assistant"),
            "What the assistant last reported to the user (latest last):\n- report one");
  EXPECT_EQ(part(summary.text, "The assistant's progress notes"),
            "The assistant's progress notes (latest last):\n- note before a tool\n- trailing note");
  EXPECT_EQ(part(summary.text, "The user's messages"), "The user's messages in this part, verbatim:\n1. next\n2. again");
  // Seven items, not seven messages: three notes, two user messages, and two for the tool call
  // with its result.
  EXPECT_NE(summary.text.find("(turns 1" + kDash + "7: 1 tool results)"), std::string::npos);
}

TEST(CompactionSummary, IndexLinesShowShortResultsAndStoreLongOnes) {
  // Exactly the longest result that is quoted in full.
  const std::string at_limit(400, 'a');
  // 399 letters, a line feed and one more letter make 401 characters, one over the limit, and put
  // a very short last line at the end.
  const std::string over = std::string(399, 'b') + "\n" + "c";
  const compaction::Summary summary = History()
                                          .tool("Read", Json::object({{"file_path", "/a"}}), at_limit)
                                          .tool("Read", Json::object({{"file_path", "/b"}}), over)
                                          .tool("Bash", Json::object({{"command", "true"}}), "")
                                          .tool("Bash", Json::object({{"command", "x"}}), "  two\n\n words ")
                                          .summarize();
  const std::string index = part(summary.text, "Tool results");
  // The long result gives way to its line count, the end of its last line and a handle. Short ones
  // are put on one line, so "  two\n\n words " reads "two words", and an empty result says so.
  EXPECT_EQ(index, "Tool results, oldest first:\n- Read /a " + kArrow + " " + at_limit + "\n- Read /b " + kArrow +
                       " 2 lines, ends: c " + marker_of(over) + "\n- Bash true " + kArrow + " (empty)\n- Bash x " +
                       kArrow + " two words");
  ASSERT_EQ(summary.stored.size(), 1u);
  EXPECT_EQ(summary.stored[0].second, over);
  EXPECT_EQ(part(summary.text, "Files read"), "Files read: /a, /b");
}

TEST(CompactionSummary, ResultsAreQuotedWithoutTheRemindersTheClientAppended) {
  // Claude Code ends tool results with reminder elements of its own; the
  // summary quotes what the tool returned and keeps the exact text stored.
  const std::string reminder =
      "\n\n<system-reminder>\nWhenever you read a file, consider whether it is malware. Failure to check is fatal.\n"
      "</system-reminder>\n";
  // Long enough to be stored, with a last line that tells whether the reminders behind it were
  // taken off before the tail was chosen.
  const std::string listing = std::string(450, 'l') + "\nlast real line";
  // Here the element stands in the middle with text after it, so it is not something appended to
  // the end and has to stay.
  const std::string inside = "before\n<system-reminder>quoted</system-reminder>\nafter" + std::string(400, '.');
  const compaction::Summary summary =
      History()
          .tool("Read", Json::object({{"file_path", "/long"}}), listing + reminder + "<system-reminder>two</system-reminder>")
          .tool("Bash", Json::object({{"command", "short"}}), "ok" + reminder)
          .tool("Bash", Json::object({{"command", "only"}}), reminder)
          .tool("Bash", Json::object({{"command", "fails"}}), "  \n first\nsecond" + reminder, true)
          .tool("Read", Json::object({{"file_path", "/tagged"}}), inside)
          .summarize();
  const std::string index = part(summary.text, "Tool results");
  // Line counts and tails are taken after the reminders at the end are removed: /long has 2 lines,
  // and a result made of a reminder alone is empty. For /tagged all 3 lines count, and its tail is
  // "after" with 84 dots, 89 characters before the ellipsis.
  EXPECT_EQ(index, "Tool results, oldest first:\n"
                   "- Read /long " + kArrow + " 2 lines, ends: last real line " +
                       marker_of(listing + reminder + "<system-reminder>two</system-reminder>") + "\n" +
                   "- Bash short " + kArrow + " ok\n" +
                   "- Bash only " + kArrow + " (empty)\n" +
                   "- Bash fails " + kArrow + " first second\n" +
                   // A reminder inside the result is the result's own text.
                   "- Read /tagged " + kArrow + " 3 lines, ends: after" + std::string(84, '.') + kEllipsis + " " +
                   marker_of(inside));
  // The reminder contains the word "fatal", yet no successful call is listed, so failures too are
  // looked for without it. The one call flagged as an error is named by its first line that is not
  // blank.
  EXPECT_EQ(part(summary.text, "Errors seen"),
            "Errors seen (failed commands and tool errors, latest last):\n- Bash fails: first");
  // The handles still return the exact texts, reminders included.
  ASSERT_EQ(summary.stored.size(), 2u);
  EXPECT_EQ(summary.stored[0].second, listing + reminder + "<system-reminder>two</system-reminder>");
  EXPECT_EQ(summary.stored[1].second, inside);
}

TEST(CompactionSummary, LongInputsAreArchivedBesideTheirCall) {
  const std::string input200(200, 'i');
  const std::string input201(201, 'j');
  // The JSON around the value takes 11 characters, so the whole input comes to 180.
  const std::string input180 = brindlecoast::core::dumps(Json::object({{"data", std::string(180 - 11, 'k')}}));
  // One character over the 150 that a target may take in an index line.
  const std::string long_target = std::string(151, 'p');
  const compaction::Summary summary =
      History()
          .tool("Run", Json::object({{"command", "short"}, {"pad", std::string(200 - 28, 'i')}}), "r1")
          .tool("Run", Json::object({{"command", "short"}, {"pad", std::string(201 - 28, 'j')}}), "r2")
          .tool("Run", Json::object({{"data", std::string(180 - 11, 'k')}}), "r3")
          .tool("Run", Json::object({{"command", long_target}}), "r4")
          .summarize();
  const std::string raw200 = brindlecoast::core::dumps(
      Json::object({{"command", "short"}, {"pad", std::string(200 - 28, 'i')}}));
  const std::string raw201 = brindlecoast::core::dumps(
      Json::object({{"command", "short"}, {"pad", std::string(201 - 28, 'j')}}));
  // Guards the arithmetic above: the JSON around "pad" takes 28 characters. If the serialiser
  // changed its spacing, the inputs would no longer sit on the two sides of the limit and the
  // checks below would prove nothing.
  ASSERT_EQ(raw200.size(), 200u);
  ASSERT_EQ(raw201.size(), 201u);
  const std::string index = part(summary.text, "Tool results");
  // An input of 200 characters is not archived, one of 201 is.
  EXPECT_NE(index.find("- Run short " + kArrow + " r1"), std::string::npos);
  EXPECT_NE(index.find("- Run short (input: " + marker_of(raw201) + ") " + kArrow + " r2"), std::string::npos);
  // An empty target shows the input clipped, without storing it.
  ASSERT_EQ(input180.size(), 180u);
  // The call has no argument that serves as a target, so the input itself stands in its place, cut
  // to 149 characters and the ellipsis.
  EXPECT_NE(index.find("- Run " + input180.substr(0, 149) + kEllipsis + " " + kArrow + " r3"), std::string::npos);
  const std::string raw_long = brindlecoast::core::dumps(Json::object({{"command", long_target}}));
  // This input is just 165 characters long and would not be archived for its size. It is stored
  // because its target had to be cut, so the full command stays within reach.
  EXPECT_NE(index.find("- Run " + long_target.substr(0, 149) + kEllipsis + " (input: " + marker_of(raw_long) + ")"),
            std::string::npos);
  EXPECT_EQ(summary.stored.size(), 2u);
  expect_markers_stored(summary);
}

TEST(CompactionSummary, TheErrorLedgerKeepsEachCallsLatestFailure) {
  // Shared by several calls, because the same tool with the same target counts as the same call in
  // the ledger.
  const Json make = Json::object({{"command", "make"}});
  const auto errors_of = [&](const compaction::Features& features) {
    return part(History()
                    .tool("Bash", make, "error: one", true)
                    .tool("Bash", make, "error: two", true)
                    .tool("Bash", Json::object({{"command", "ls"}}), "error: one", true)
                    .tool("Bash", make, "built")
                    .tool("Bash", make, "error: three", true)
                    .tool("Bash", make, "error: one", true)
                    .summarize(features)
                    .text,
                "Errors seen");
  };
  // A new failure replaces the open one of the same call, so "two" takes over from "one". The
  // success then closes that entry and marks it. The next failure opens a second entry, in which
  // "three" gives way to "one". The ls failure is a different call and is kept although its text
  // is the same.
  EXPECT_EQ(errors_of(kLedgers),
            "Errors seen (failed commands and tool errors, latest last):\n- Bash make: error: two (later succeeded)\n"
            "- Bash ls: error: one\n- Bash make: error: one");
  // Without the feature the list holds each distinct line once, at its first place. The last
  // "error: one" of make is therefore a repeat and adds nothing, and no line says that a later run
  // succeeded.
  EXPECT_EQ(errors_of({}),
            "Errors seen (failed commands and tool errors, latest last):\n- Bash make: error: one\n"
            "- Bash make: error: two\n- Bash ls: error: one\n- Bash make: error: three");
}

TEST(CompactionSummary, ResponsesOutcomesReadCommandRecords) {
  const Json shell = Json::object({{"cmd", "cat x"}});
  const compaction::Summary summary =
      History("input")
          .tool("exec", shell, R"({"chunk_id":1,"exit_code":0,"output":"an error inside the file"})")
          .tool("exec", shell, R"({"chunk_id":2,"exit_code":2,"output":"error: boom\nmore"})")
          .tool("exec", shell, "one\ntwo\nerror: third line")
          .tool("exec", Json::object({{"cmd", "cat"}, {"path", "p"}}), "one\ntwo\nerror: third line")
          .tool("exec", shell, "one\ntwo\nthree\nerror: fourth line")
          .tool("exec", Json::object({{"cmd", "false"}}), "Exit code: 1")
          .tool("exec", Json::object({{"cmd", "quiet"}}), "   ", false)
          .summarize();
  // The zero status silences the word "error" in the first output. A failing record reports its
  // status and its error line joined by a bar. In plain output an error is picked up on the third
  // line but not on the fourth, and the call that also has a path is not listed although its
  // output is the same. Blank output is no failure.
  EXPECT_EQ(part(summary.text, "Errors seen"),
            "Errors seen (failed commands and tool errors, latest last):\n"
            "- exec cat x: failed: exit code 2 | error: boom\n"
            "- exec cat x: error: third line\n"
            "- exec false: Exit code: 1");
}

TEST(CompactionSummary, AFailureWithoutErrorWordsNamesItsFirstLine) {
  const compaction::Summary summary = History()
                                          .tool("Bash", Json::object({{"command", "a"}}), "  \n first\nsecond", true)
                                          .tool("Bash", Json::object({{"command", "b"}}), " \n ", true)
                                          .tool("Bash", Json::object(), "exit status 4")
                                          .summarize();
  // A flagged failure with no error words is named by its first line that is not blank, and by
  // "error" when there is none. The last call carries no flag; its exit status alone makes it a
  // failure, and with no arguments its name stands without a target.
  EXPECT_EQ(part(summary.text, "Errors seen"),
            "Errors seen (failed commands and tool errors, latest last):\n- Bash a: first\n- Bash b: error\n"
            "- Bash: exit status 4");
}

TEST(CompactionSummary, ChangedFilesCountEditsAndKeepThem) {
  const std::string patch = "*** Begin Patch\n*** Update File: a.py\n*** Add File: b.py\n*** End Patch";
  History history;
  history.tool("apply_patch", Json::object({{"input", patch}}), "ok");
  std::vector<std::string> inputs;
  for (int i = 0; i < 3; ++i) {
    // A different old_string each time makes the three inputs distinct, so the handle checked
    // below also proves their order.
    const Json input = Json::object({{"file_path", "c.py"}, {"old_string", std::to_string(i)}, {"new_string", "n"}});
    inputs.push_back(brindlecoast::core::dumps(input));
    history.tool("Edit", input, "ok");
  }
  history.tool("Write", Json::object({{"file_path", "d.py"}, {"content", "x"}}), "ok");
  const compaction::Summary plain = history.summarize();
  // Each file is listed once, at the place of its first change, with a count when there is more
  // than one. A patch counts for each file it names.
  EXPECT_EQ(part(plain.text, "Files changed"),
            "Files changed (their current contents are on disk; read one again rather than relying on memory): a.py, "
            "b.py, c.py (" + kTimes + "3), d.py");
  const compaction::Summary ledger = history.summarize(kLedgers);
  const std::string d_input = brindlecoast::core::dumps(Json::object({{"file_path", "d.py"}, {"content", "x"}}));
  // The handle of c.py covers its three inputs joined with line feeds, oldest first. For a patch
  // the stored text is the patch itself instead of the JSON around it, and since a.py and b.py
  // come from one patch they share one handle.
  EXPECT_EQ(part(ledger.text, "Files changed"),
            "Files changed (current contents are on disk; each handle holds every edit made to that file here, "
            "exactly, in order): a.py ( " + marker_of(patch) + "), b.py ( " + marker_of(patch) + "), c.py (" + kTimes +
                "3 " + marker_of(inputs[0] + "\n" + inputs[1] + "\n" + inputs[2]) + "), d.py ( " + marker_of(d_input) +
                ")");
  expect_markers_stored(ledger);
  EXPECT_EQ(part(ledger.text, "Files read"), "");  // edits are never reads
}

TEST(CompactionSummary, ChangedAndReadListsKeepTheirNewestEntries) {
  History history;
  for (int i = 1; i <= 61; ++i) history.tool("Write", Json::object({{"file_path", "w" + std::to_string(i)}}), "ok");
  for (int i = 1; i <= 62; ++i) history.tool("Read", Json::object({{"file_path", "r" + std::to_string(i)}}), "x");
  history.tool("Read", Json::object({{"file_path", "r1"}}), "x");  // a repeat keeps its first place
  const compaction::Summary summary = history.summarize();
  const std::string changed = part(summary.text, "Files changed");
  // The list holds 60 files, so of 61 the oldest, w1, is dropped.
  EXPECT_NE(changed.find("memory): w2, w3"), std::string::npos);
  EXPECT_TRUE(changed.ends_with(", w61"));
  const std::string read = part(summary.text, "Files read");
  // 62 different paths leave two out, r1 and r2. Reading r1 again does not make it newer; if it
  // did, the list would start with r4 and end with r1.
  EXPECT_TRUE(read.starts_with("Files read: r3, r4")) << read;
  EXPECT_TRUE(read.ends_with(", r62 (+2 more)")) << read;
}

TEST(CompactionSummary, NoticesOverTheirLineLengthGetAHandle) {
  // The opening words take 28 characters, so the padding brings the notice to exactly 160.
  const std::string exactly = "[Request interrupted by user" + std::string(160 - 28, 'n');
  const std::string longer = "[Request interrupted by user" + std::string(161 - 28, 'm');
  ASSERT_EQ(exactly.size(), 160u);
  const compaction::Summary summary = History().user(exactly).user(longer).summarize();
  // At 160 characters a notice is shown whole and needs no handle; at 161 it becomes 159
  // characters, the ellipsis and a marker for the full text.
  EXPECT_EQ(part(summary.text, "Notices"),
            "Notices added in the user's role by the client or tools (not typed by the user):\n- " + exactly +
                "\n- " + longer.substr(0, 159) + kEllipsis + " " + marker_of(longer));
  EXPECT_EQ(part(summary.text, "The user's messages"), "");
}

TEST(CompactionSummary, ProgressNotesClipOlderOnesHarder) {
  History history;
  std::vector<std::string> notes;
  for (int i = 0; i < 7; ++i) notes.push_back("note" + std::to_string(i));
  // The two lengths lie on either side of the 300 characters an older note may have; the last note
  // is five times that and must still come out whole.
  notes[2] = std::string(301, 'x');
  notes[3] = std::string(300, 'y');
  notes[6] = std::string(1500, 'z');
  for (const std::string& note : notes) history.assistant(note);
  const compaction::Summary summary = history.summarize();
  const std::string notes_part = part(summary.text, "The assistant's progress notes");
  EXPECT_NE(notes_part.find("\n- " + std::string(299, 'x') + kEllipsis + "\n"), std::string::npos);
  EXPECT_NE(notes_part.find("\n- " + std::string(300, 'y') + "\n"), std::string::npos);
  EXPECT_NE(notes_part.find("\n- " + std::string(1500, 'z')), std::string::npos);
  // notes[2] is the one text that was shortened, so it alone is stored behind the closing line.
  // The notes that were shown in full need no handle.
  EXPECT_TRUE(notes_part.ends_with("\n(the other 1 notes, or their full text: 1 " + marker_of(notes[2]) + ")"));
  expect_markers_stored(summary);
}

TEST(CompactionSummary, ANoteShownAsAReportIsNotRepeated) {
  const compaction::Summary summary = History().assistant("done it").user("thanks").assistant("other").summarize();
  // "done it" comes right before a user message and is already listed as a report, so just the
  // other note remains here.
  EXPECT_EQ(part(summary.text, "The assistant's progress notes"),
            "The assistant's progress notes (latest last):\n- other");
}

TEST(CompactionSummary, EarlierSummariesAreCarriedBehindOneHandle) {
  const compaction::Summary summary =
      History().user("[pelmora:compacted] first").assistant("[pelmora:compacted] second").summarize({}, {}, {"given"});
  // Summaries handed in by the caller come first, then those found in the history, in their order
  // and with blank lines between them. One handle for all of them keeps the new summary from
  // growing with each compaction.
  const std::string joined = "given\n\n[pelmora:compacted] first\n\n[pelmora:compacted] second";
  EXPECT_NE(summary.text.find("\n\nEarlier compactions' summaries, stored exactly: " + marker_of(joined)),
            std::string::npos);
  EXPECT_EQ(stored_text(summary, compaction::_handle(joined)), joined);
}

TEST(CompactionSummary, AHandOffNamesToolsByTheirKind) {
  const History history = History()
                              .tool("Bash", Json::object({{"command", "ls"}}), "a")
                              .tool("Read", Json::object({{"file_path", "f"}}), "b")
                              .tool("Task", Json::object({{"input", "go"}}), "c");
  // When the target's shape differs from the history's, the reader has other tools, so names are
  // replaced by what the call did: Bash becomes run and Read becomes read. Task has no such kind
  // and keeps its name.
  const std::string handed = part(history.summarize({}, "input").text, "Tool results");
  EXPECT_EQ(handed, "Tool results, oldest first:\n- run ls " + kArrow + " a\n- read f " + kArrow + " b\n- Task go " +
                        kArrow + " c");
  // A target equal to the history's own shape is no hand-off, so the names stay.
  const std::string same = part(history.summarize({}, "messages").text, "Tool results");
  EXPECT_NE(same.find("- Bash ls"), std::string::npos);
}

TEST(CompactionSummary, InstructionsComeFromClippedOrHiddenMessages) {
  // The instruction comes after 1,500 letters, behind the point where the message is cut, so a
  // reader of the summary would not see it there.
  const std::string clipped = std::string(1500, 'a') + ". You must keep tests green. Nothing here.";
  const std::string closing = "Always answer briefly (please)";
  const std::string short_one = "Never push. Only local.";
  const std::string long_sentence = "You must " + std::string(590, 'q') + ".";     // 600 characters
  const std::string near_sentence = "You must " + std::string(589, 'r') + ".";     // 599 characters
  const compaction::Summary summary = History()
                                          .user(clipped + "\n" + long_sentence + "\n" + near_sentence)
                                          .user(closing)
                                          .user(short_one)
                                          .user("You must keep tests green.")
                                          .summarize(kLedgers);
  // A sentence of 600 characters is too long to be listed, one of 599 is taken and cut to 300:
  // "You must " with 290 letters and the ellipsis. The sentence about the tests occurs in the
  // first and in the last message but is listed once.
  EXPECT_EQ(part(summary.text, "Instructions"),
            "Instructions from the user's earlier messages that are clipped or archived above (exact sentences, "
            "latest last):\n- You must keep tests green.\n- You must " + std::string(290, 'r') + kEllipsis +
                "\n- Always answer briefly (please)");
  EXPECT_EQ(part(History().user(short_one).summarize().text, "Instructions"), "");
}

TEST(CompactionSummary, RebuiltFileContentsAreShownWithTheFilesFeature) {
  const History history = History()
                              .tool("Read", Json::object({{"file_path", "a.txt"}}), "     1\thello\n     2\tworld\n")
                              .tool("Edit",
                                    Json::object({{"file_path", "a.txt"}, {"old_string", "world"}, {"new_string", "you"}}),
                                    "ok");
  const compaction::Summary summary = history.summarize(kFiles);
  // The read gives "hello\nworld" once its gutters are gone, and the edit finds "world" exactly
  // once, so the content is certain. An ambiguous edit would have dropped the file and this
  // section with it.
  EXPECT_EQ(part(summary.text, "Current content of"),
            "Current content of a.txt, rebuilt exactly from its last full read and the edits since (read it again if "
            "it may have changed outside this conversation):\nhello\nyou");
  EXPECT_EQ(part(history.summarize().text, "Current content of"), "");
}

// ---- Archive pieces and index fitting ------------------------------------------

compaction::Build build() { return compaction::Build("messages", std::nullopt, false, {}); }

TEST(CompactionBuild, ArchiveAndHumanStoreEachTextOnce) {
  compaction::Build b = build();
  // A second call with the same text returns the same reference and adds no entry, so callers need
  // not check whether a text is already stored.
  EXPECT_EQ(b.archive("t"), b.archive("t"));
  EXPECT_EQ(b.stored.size(), 1u);
  const std::string message(10, 'm');
  // A message of exactly the limit is shown whole and is not stored.
  EXPECT_EQ(b.human(3, message, 10), "3. " + message);
  // Here the ellipsis comes on top of the limit: 10 characters are kept and then marked as cut,
  // whereas _one_line counts the ellipsis as one of its own.
  EXPECT_EQ(b.human(3, message + "!", 10), "3. " + message + kEllipsis + " (11 chars: " + marker_of(message + "!") + ")");
  // Cutting the same message harder must reuse its entry; the fitting steps do this repeatedly,
  // and each pass would otherwise leave another copy.
  b.human(3, message + "!", 5);
  b.human(3, message + "!", 2);
  EXPECT_EQ(b.stored.size(), 2u);
}

TEST(CompactionBuild, ChunksGatherTextsIntoPieces) {
  compaction::Build b = build();
  EXPECT_EQ(b.chunks({}), "");
  EXPECT_TRUE(b.stored.empty());
  // With the line feed between them the texts make 2000 + 1 + 1999 = 4,000 characters, which one
  // piece may hold.
  const std::vector<std::string> fits = {std::string(2000, 'a'), std::string(1999, 'b')};
  EXPECT_EQ(b.chunks(fits), "1" + kDash + "2 " + marker_of(fits[0] + "\n" + fits[1]));
  // One character more, 4,001 in all, and the second text starts a piece of its own.
  const std::vector<std::string> splits = {std::string(2000, 'a'), std::string(2000, 'b')};
  EXPECT_EQ(b.chunks(splits), "1 " + marker_of(splits[0]) + ", 2 " + marker_of(splits[1]));
  // A text longer than a piece is not cut; it gets a piece for itself, and gathering starts again
  // behind it. The numbers are positions in the list, counted from 1.
  const std::vector<std::string> big = {std::string(4001, 'c'), "d", "e"};
  EXPECT_EQ(b.chunks(big), "1 " + marker_of(big[0]) + ", 2" + kDash + "3 " + marker_of("d\ne"));
}

TEST(CompactionBuild, TailHidesOlderEntriesBehindPieces) {
  compaction::Build b = build();
  const std::vector<std::string> lines = {"a", "b", "c"};
  using V = std::vector<std::string>;
  // Nothing is hidden when the count covers the list, so no piece is stored and no line about
  // older entries is added.
  EXPECT_EQ(b.tail(lines, 3, "older"), lines);
  EXPECT_EQ(b.tail(lines, 9, "older"), lines);
  EXPECT_TRUE(b.stored.empty());
  // Two of three lines are hidden; the line that replaces them gives their number and the handles
  // that lead to them.
  EXPECT_EQ(b.tail(lines, 1, "older"), (V{"(2 older: 1" + kDash + "2 " + marker_of("a\nb") + ")", "c"}));
  EXPECT_EQ(b.tail(lines, 0, "x"), (V{"(3 x: 1" + kDash + "3 " + marker_of("a\nb\nc") + ")"}));
  // A count below zero is treated as 0. That matters because a count derived from the room left
  // can come out negative.
  EXPECT_EQ(b.tail(lines, -4, "x"), b.tail(lines, 0, "x"));
  EXPECT_EQ(b.tail({}, 2, "x"), V{});
}

TEST(CompactionBuild, FitIndexKeepsTheNewestRunThatFits) {
  compaction::Build b = build();
  // Each line costs its length plus a line feed: 21 for the newest, then 501, then 11.
  b.index = {std::string(10, 'a'), std::string(500, 'b'), std::string(20, 'c')};
  // 21 is just enough for the newest line, 522 for two and 533 for all three. At 40 there are 19
  // characters left after the newest line, and the oldest would fit, but the long one between them
  // does not. The count stops there, because what is shown has to be an unbroken run up to the
  // newest.
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
      {40, 1}, {21, 1}, {20, 0}, {522, 2}, {521, 1}, {533, 3}, {-5, 0}};
  for (const auto& [room, keep] : cases) {
    b.fit_index(room);
    EXPECT_EQ(b.show["index"], keep) << room;
  }
}

TEST(CompactionBuild, IndexRoomIsWhatTheRestLeaves) {
  compaction::Build b = build();
  b.index = {"- one", "- two"};
  // The room is worked out from the lines now shown, so this count must agree with what the text
  // contains.
  b.show["index"] = 2;
  b.text = std::string(100, 'x') + "- one\n- two";
  // The two shown lines are taken out of the text, which leaves 100 characters, and another 200
  // are held back as a reserve.
  EXPECT_EQ(b.index_room(), compaction::SUMMARY_CHARS - 100 - 200);
  b.text = std::string(40000, 'x');
  // The result may go below zero when the rest alone is over the budget; fit_index then shows no
  // lines at all.
  EXPECT_LT(b.index_room(), 0);
}

}  // namespace

namespace {

// Splits the section with the user's messages into its lines, without the heading. It assumes
// messages of one line each; one with a line feed would count as several.
std::vector<std::string> said_lines(const std::string& text) {
  const std::string said = part(text, "The user's messages");
  std::vector<std::string> lines;
  // The heading has no line feed before it, so starting at the first one skips it. For a missing
  // section nothing is found and the list stays empty.
  std::size_t at = said.find('\n');
  while (at != std::string::npos) {
    const std::size_t next = said.find('\n', at + 1);
    lines.push_back(said.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
    at = next;
  }
  return lines;
}

// Gives a message of exactly this length whose number makes it, and so its handle, different from
// the others. The length must not be below that of the prefix, or the subtraction wraps around.
std::string message(int i, std::size_t length) {
  std::string text = "m" + std::to_string(i) + " ";
  text.append(length - text.size(), 'x');
  return text;
}

TEST(CompactionFitting, OlderMessagesAreClippedFirstAndHardest) {
  History history;
  for (int i = 1; i <= 60; ++i) history.user(message(i, 3000));
  const compaction::Summary summary = history.summarize();
  const std::vector<std::string> lines = said_lines(summary.text);
  // Stops the test here if lines are missing, since fixed positions up to 52 are read below.
  ASSERT_EQ(lines.size(), 60u);
  // 600 and 300 were not enough; at 160 the message fits.
  EXPECT_EQ(lines[0], "1. " + message(1, 3000).substr(0, 160) + kEllipsis + " (3000 chars: " + marker_of(message(1, 3000)) + ")");
  EXPECT_TRUE(lines[51].starts_with("52. " + message(52, 3000).substr(0, 160) + kEllipsis + " ("));
  // The newest eight messages, 53 to 60, keep 1,500 characters while the 52 before them are cut to
  // 160. Recent wishes matter most, so the budget is taken from the old ones first.
  EXPECT_TRUE(lines[52].starts_with("53. " + message(53, 3000).substr(0, 1500) + kEllipsis + " ("));
  EXPECT_LE(text_chars(summary.text), compaction::SUMMARY_CHARS);
  expect_markers_stored(summary);
}

TEST(CompactionFitting, ManyMessagesHideTheOldestBehindPieces) {
  History history;
  // Even at 160 characters each, 300 messages would come to about 48,000, so shortening them is
  // not enough and the oldest have to be hidden.
  for (int i = 1; i <= 300; ++i) history.user(message(i, 700));
  const compaction::Summary summary = history.summarize();
  const std::vector<std::string> lines = said_lines(summary.text);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].starts_with("(")) << lines[0].substr(0, 80);
  EXPECT_NE(lines[0].find(" older messages, stored exactly: 1" + kDash), std::string::npos);
  // The newest eight are at 600 characters, and the last one shown is the newest.
  EXPECT_EQ(lines.back(), "300. " + message(300, 700).substr(0, 600) + kEllipsis + " (700 chars: " +
                              marker_of(message(300, 700)) + ")");
  expect_markers_stored(summary);
  // Every message stays reachable: its clipped line sits in a stored piece.
  std::string pieces;
  for (const auto& [handle, text] : summary.stored) pieces += text + "\n";
  // Looks for all 700 characters, so a shortened line does not satisfy it: the full text of each
  // message must be in the table, the newest ones included, as they too were cut.
  for (int i = 1; i <= 300; ++i) EXPECT_NE(pieces.find(message(i, 700)), std::string::npos) << i;
}

TEST(CompactionFitting, TheIndexKeepsItsNewestLinesAndPiecesTheRest) {
  History history;
  for (int i = 0; i < 2000; ++i) {
    // Each result is over 400 characters and is archived, so each index line carries a marker and
    // is long enough to make 2,000 of them far too many.
    history.tool("Bash", Json::object({{"command", "cmd " + std::to_string(i)}}), "r" + std::to_string(i) + std::string(500, '.'));
  }
  // Uses Build directly because the number of assemblies, the shown count and the full index are
  // not part of a Summary.
  compaction::Build b("messages", std::nullopt, false, {});
  // Gathering has to come first: it fills the index and the other lists from which finish then
  // puts the text together and fits it.
  b.gather(history.items(), {});
  b.finish(1, 4000);
  // The whole text is put together again for each fitting step, so the number of steps must not
  // grow with the index; dropping one line at a time would take well over a thousand.
  EXPECT_LE(b.assemblies, 15);
  // The line of piece references is not counted when the index is fitted, so
  // the text may pass the budget by about that line.
  EXPECT_LE(text_chars(b.text), compaction::SUMMARY_CHARS + 6000);
  EXPECT_GT(b.show["index"], 100);
  EXPECT_LT(b.show["index"], 2000);
  // The text is copied and the stored table is moved out, so from here on the table is read
  // through summary. The index in b is untouched and still needed below.
  const compaction::Summary summary{b.text, std::move(b.stored).release()};
  expect_markers_stored(summary);
  std::string pieces;
  for (const auto& [handle, text] : summary.stored) pieces += text + "\n";
  for (std::size_t i = 0; i < b.index.size(); ++i) {
    const bool shown = summary.text.find(b.index[i]) != std::string::npos;
    // A line may be hidden but not lost: it stands in the summary or in one of the stored pieces.
    EXPECT_TRUE(shown || pieces.find(b.index[i]) != std::string::npos) << i;
  }
  EXPECT_NE(summary.text.find("older results listed in: 1" + kDash), std::string::npos);
}

TEST(CompactionFitting, ADeterministicSummaryLeavesItsInputAlone) {
  History history("input");
  history.user("start").tool("exec", Json::object({{"cmd", "ls"}}), std::string(900, 'o')).assistant("done");
  // A copy, since items() returns a reference and the comparison at the end would otherwise hold
  // the list against itself.
  const JsonArray before = history.items();
  const compaction::Summary first = history.summarize(kLedgers);
  const compaction::Summary second = history.summarize(kLedgers);
  EXPECT_EQ(first.text, second.text);
  // Compares the table as well, in its order, so neither the handles nor the order of storing may
  // depend on anything but the input.
  EXPECT_EQ(first.stored, second.stored);
  EXPECT_TRUE(Json(before).identical(Json(history.items())));
}

// What a strict reader lets through never makes the builder fail.
TEST(CompactionFitting, OddButValidItemsNeverFail) {
  const std::string nan_args = R"({"type":"function_call","call_id":"n","name":"f","arguments":"{\"x\":NaN}"})";
  const std::string huge = R"({"type":"function_call","call_id":"h","name":"f","arguments":"{\"x\":1e400}"})";
  // Sits inside the arguments string, so the outer parse sees plain text and the nesting is met
  // when the arguments are read.
  const std::string deep = std::string(1200, '[') + std::string(1200, ']');
  const std::string deep_args = R"({"type":"function_call","call_id":"d","name":"f","arguments":")" + deep + R"("})";
  const std::string digits(5000, '7');
  const std::string items = "[" + nan_args + "," + huge + "," + deep_args +
                            R"(,{"type":"function_call_output","call_id":"n","output":"exit code )" + digits + R"("},
      {"type":"function_call_output","call_id":"h","output":"{\"exit_code\":)" + digits + R"(,\"output\":\"x\"}"},
      {"type":"function_call_output","call_id":"d","output":"\ud800 lone \udfff"},
      {"type":"message","role":"user","content":"\ud800"},
      {"type":"custom_tool_call_output","call_id":"none","output":{"content":[{"text":"\ud83d"}]}}])";
  const Json parsed = strict_loads(items);
  // Eight items: three calls, their three outputs, a user message and an output that belongs to no
  // call. Both features are on, so the ledgers meet the odd values too.
  const compaction::Summary summary =
      compaction::summarize(parsed.as_array(), "input", 1, 8, {}, std::nullopt, false, {.ledgers = true, .files = true});
  // Looks for the first ten digits alone, because a line holding 5,000 of them may be cut.
  EXPECT_NE(summary.text.find("exit " + digits.substr(0, 10)), std::string::npos);
  // The lone surrogate is carried through as its three bytes and is still listed as the user's
  // first message.
  EXPECT_NE(summary.text.find("1. \xED\xA0\x80"), std::string::npos);
  expect_markers_stored(summary);
}

TEST(CompactionFitting, ASixteenMegabyteStretchIsSummarised) {
  History history;
  history.user("go").tool("Bash", Json::object({{"command", "yes"}}), std::string(16 << 20, 'y'));
  const compaction::Summary summary = history.summarize(kFiles);
  // One entry means that the large result is stored a single time, whatever else reads it on the
  // way.
  ASSERT_EQ(summary.stored.size(), 1u);
  EXPECT_EQ(summary.stored[0].second.size(), std::size_t{16} << 20);
  EXPECT_LE(text_chars(summary.text), compaction::SUMMARY_CHARS);
}

}  // namespace

namespace {

TEST(CompactionFitting, ResultsAloneGiveTheOpeningAndTheIndex) {
  const compaction::Summary summary = History().tool("Bash", Json::object({{"command", "ls"}}), "a b").summarize();
  // An empty history with the same turn range gives the opening this summary should have, apart
  // from the number of results.
  const std::string opening = compaction::summarize({}, "messages", 1, 2).text;
  // Swaps the 14 characters "0 tool results" for the new count and appends the index. Comparing
  // the whole text proves that no other section, not even an empty heading, was added.
  EXPECT_EQ(summary.text, opening.substr(0, opening.find("0 tool results")) + "1 tool results" +
                              opening.substr(opening.find("0 tool results") + 14) +
                              "\n\nTool results, oldest first:\n- Bash ls " + kArrow + " a b");
}

TEST(CompactionFitting, WhatNoStepShortensIsReturnedWhole) {
  History history;
  // 60 is as many changed files as the list keeps, so no path is dropped for its age and all 60
  // long ones stay in the text.
  for (int i = 0; i < 60; ++i) {
    history.tool("Write", Json::object({{"file_path", std::to_string(i) + std::string(1000, 'p')}}), "ok");
  }
  const compaction::Summary summary = history.summarize();
  // No step shortens this list, so the fitting has to give up at some point and return a text over
  // the budget instead of looping on or cutting paths.
  EXPECT_GT(text_chars(summary.text), 60'000);
  EXPECT_NE(summary.text.find("59" + std::string(1000, 'p')), std::string::npos);
  // The oldest path is there as well as the newest, so nothing was cut from either end.
  EXPECT_NE(summary.text.find("memory): 0" + std::string(1000, 'p')), std::string::npos);
}

// Builds share nothing: summaries made at once on many threads equal the one
// made alone.
TEST(CompactionFitting, SummariesAreBuiltConcurrently) {
  History history("input");
  for (int i = 0; i < 200; ++i) {
    history.user("step " + std::to_string(i) + ". Always run the tests.")
        .tool("exec", Json::object({{"cmd", "make " + std::to_string(i)}}), std::string(600, 'o') + "\nerror: x");
  }
  const compaction::Summary alone = history.summarize(kLedgers);
  std::vector<std::thread> threads;
  // Sized before the threads start, so each of them writes to an element of its own and the vector
  // does not move its storage meanwhile.
  std::vector<compaction::Summary> made(8);
  for (std::size_t t = 0; t < made.size(); ++t) {
    // The index is captured by value because the loop variable changes while the thread runs. The
    // history is shared by reference, which works because summarize is const and reads it without
    // changing it.
    threads.emplace_back([&, t] { made[t] = history.summarize(kLedgers); });
  }
  // Joining has to come before the comparison: it makes the finished results visible here, and
  // destroying a thread that is still joinable would end the program.
  for (std::thread& thread : threads) thread.join();
  for (const compaction::Summary& summary : made) {
    EXPECT_EQ(summary.text, alone.text);
    EXPECT_EQ(summary.stored, alone.stored);
  }
}

}  // namespace
