// The readers the summary builder looks at a stretch through: request shapes
// and message texts, the event stream, tool output and the file ledger.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/compaction.hpp"
#include "brindlecoast/service/compaction/summary.hpp"

namespace {

using brindlecoast::core::Json;
using brindlecoast::core::JsonObject;
using brindlecoast::core::strict_loads;
namespace compaction = brindlecoast::service::compaction;
using Kind = compaction::Event::Kind;

// Most calls pass this result straight into a reader as a temporary. It lives until the end of the
// full expression, long enough for the reference from as_object() that the reader is given inside
// the same statement.
Json J(std::string_view text) { return strict_loads(text); }

TEST(CompactionReaders, ShapeIsWhereTheHistoryListIs) {
  // With both lists present, messages wins.
  EXPECT_EQ(compaction::_shape(J(R"({"messages":[],"input":[]})")), "messages");
  // A messages value that is not a list is passed over rather than ending the search, so the list
  // under input is found.
  EXPECT_EQ(compaction::_shape(J(R"({"messages":"x","input":[]})")), "input");
  // A plain string under input is a prompt, not a history, so there is no list to compact and no
  // shape. A body that is not an object ends the same way.
  EXPECT_EQ(compaction::_shape(J(R"({"input":"hi"})")), std::nullopt);
  EXPECT_EQ(compaction::_shape(J(R"({"model":"m"})")), std::nullopt);
  EXPECT_EQ(compaction::_shape(J(R"([1])")), std::nullopt);
}

TEST(CompactionReaders, TextOfJoinsTheTextsOfAnyContent) {
  // Texts are joined with a line feed, and an empty one adds no separator: "" and "second" give
  // "second", not a leading blank line. A text that is not a string falls back to content, so 5
  // beside "via content" gives the latter. Inside a list a bare string counts, while the number 3
  // and the list [1] give nothing. At the top level true is spelled "True".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("plain")", "plain"},
      {R"([{"type":"text","text":"a"},{"type":"image"},{"type":"tool_result","content":[{"type":"text","text":"b"}]}])",
       "a\nb"},
      {R"([{"type":"text","text":""},{"type":"text","text":"second"}])", "second"},
      {R"({"content":[],"text":"t"})", "t"},
      {R"(null)", ""},
      {R"([{"text":5,"content":"via content"},"bare",[1],3])", "via content\nbare"},
      {R"({"content":{"content":"deep"}})", "deep"},
      {R"(true)", "True"},
  };
  for (const auto& [content, text] : cases) EXPECT_EQ(compaction::_text_of(J(content)), text) << content;
}

TEST(CompactionReaders, HumanItemsAreTypedUserMessages) {
  struct Case {
    std::string item;
    // Selects the rules for the item: blank or missing text rules a user message out under
    // messages, while an empty content list under input still counts.
    std::string shape;
    bool human;
  };
  // One tool_result block makes the whole message a tool's answer, even with text beside it. A
  // message that holds nothing but a reminder still counts as human here; telling injected text
  // from typed text is the job of _typed, and the event reader then reports such a message as a
  // notice. An item's type also matters under input: function_call_output is refused although its
  // role is user.
  const std::vector<Case> cases = {
      {R"({"role":"user","content":"  \n "})", "messages", false},
      {R"({"role":"user","content":"go"})", "messages", true},
      {R"({"role":"user","content":[{"type":"tool_result"},{"type":"text","text":"x"}]})", "messages", false},
      {R"({"role":"user","content":[{"type":"image"}]})", "messages", false},
      {R"({"role":"assistant","content":"go"})", "messages", false},
      {R"({"role":"user","content":[{"type":"text","text":"<system-reminder>r</system-reminder>"}]})", "messages",
       true},
      {R"({"role":"user","content":[]})", "input", true},
      {R"({"type":"function_call_output","role":"user"})", "input", false},
      {R"({"role":"user","content":"x"})", "input", true},
      {R"({"content":"x"})", "messages", false},
      {R"("user")", "messages", false},
  };
  for (const Case& c : cases) EXPECT_EQ(compaction::_is_human(J(c.item), c.shape), c.human) << c.item;
}

TEST(CompactionReaders, TypedIsWhatThePersonWrote) {
  // Reminders are cut out wherever they stand and nothing is put in their place, so "ab" and "cd"
  // close up to "abcd"; what remains is trimmed. A command tag counts as injected just when the
  // text begins with it, so one after "please" is kept. The tag name must match to its end, which
  // is why "<command-namex>" stays as typed text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<system-reminder>\nnote\n</system-reminder>", ""},
      {"fix it\n<system-reminder>x</system-reminder>", "fix it"},
      {"ab<system-reminder>x</system-reminder>cd", "abcd"},
      {"<command-name>/clear</command-name>", ""},
      {"[Request interrupted by user]", ""},
      {"please\n<command-name>x</command-name>", "please\n<command-name>x</command-name>"},
      {"<command-namex> hi", "<command-namex> hi"},
      {"  <system-reminder>a</system-reminder> <system-reminder>b", ""},  // an unclosed reminder is injected too
  };
  for (const auto& [text, typed] : cases) EXPECT_EQ(compaction::_typed(text), typed) << text;
}

TEST(CompactionReaders, NoticeLineShowsASummaryOrTheReport) {
  // The summary element is preferred over the text around it, and its line feed and indentation
  // collapse to one blank.
  EXPECT_EQ(compaction::_notice_line("<task-notification>\n<summary>Build\n  finished</summary>\n</task-notification>"),
            "Build finished");
  // An empty summary gives an empty line; the reader does not go back to the surrounding text.
  EXPECT_EQ(compaction::_notice_line("<summary></summary>"), "");
  // The introduction up to "The report follows:" is dropped and the result tags are removed. The
  // 200 letters left are over the limit of 160 characters, so 159 of them and the ellipsis remain.
  const std::string report = "Agent intro. The report follows: <result>" + std::string(200, 'r') + "</result>";
  EXPECT_EQ(compaction::_notice_line(report), std::string(159, 'r') + "\xE2\x80\xA6");
  // Eighty characters after the name (a blank and 79 more), then one more.
  const std::string eighty = "<tag " + std::string(79, 'x') + ">";
  // One character more than a tag may hold after its name, so the whole thing is kept as ordinary
  // text instead of turning into a blank.
  const std::string more = "<tag " + std::string(80, 'y') + ">";
  EXPECT_EQ(compaction::_notice_line("a" + eighty + "b"), "a b");
  EXPECT_EQ(compaction::_notice_line("a" + more + "b"), "a" + more + "b");
  // A reminder goes together with its content and leaves a blank behind, unlike in _typed, where
  // the neighbours close up.
  EXPECT_EQ(compaction::_notice_line("x<system-reminder>hidden</system-reminder>y"), "x y");
}

// The parsed list is destroyed on return while the caller still reads the events, so this works
// just as long as an Event owns its text and arguments instead of pointing into the items.
std::vector<compaction::Event> events(std::string_view items, std::string_view shape) {
  const Json parsed = J(items);
  return compaction::_events(parsed.as_array(), shape);
}

// Flattens a stream to one string so that a single comparison covers kinds, order and contents. A
// failed Bash call without arguments that returned "2" reads "result(Bash {} 2 !);".
std::string describe(const std::vector<compaction::Event>& stream) {
  std::string out;
  for (const compaction::Event& e : stream) {
    // Indexed by the enumerator's integer value, so the names must stay in the order in which
    // Event::Kind declares its members. A new kind needs its name here, or the lookup reads the
    // wrong entry or runs past the end.
    static const char* names[] = {"previous", "human", "notice", "note", "result"};
    out += names[static_cast<int>(e.kind)];
    if (e.kind == Kind::result) {
      // A result whose call was not found has no name and prints as "-", which keeps it apart from
      // a call with an empty name.
      out += "(" + (e.result.name ? *e.result.name : std::string("-")) + " " +
             brindlecoast::core::dumps(Json(e.result.args)) + " " + e.result.text + (e.result.error ? " !" : "") + ")";
    } else {
      out += "(" + e.text + ")";
    }
    out += ";";
  }
  return out;
}

TEST(CompactionReaders, MessagesHistoryReadsAsEvents) {
  // A tool_use makes no event by itself; it is remembered by id and appears when its tool_result
  // arrives, at the result's position. One call may serve two results, and a call and a result
  // that both lack an id are paired with each other. A tool_use in a system message is not
  // remembered, so the result for "s" comes out without name and arguments. The compaction mark is
  // recognised with or without its bracket and under either role. Blank texts and items that are
  // not objects give nothing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([{"role":"user","content":"hello"}])", "human(hello);"},
      {R"([{"role":"user","content":[{"type":"text","text":"hello"}]}])", "human(hello);"},
      {R"([{"role":"assistant","content":[{"type":"tool_use","id":"a","name":"Read","input":{"path":"p"}}]},
          {"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"body"},{"type":"text","text":"next"}]}])",
       R"(result(Read {"path":"p"} body);human(next);)"},
      {R"([{"role":"user","content":"<system-reminder>r</system-reminder>"}])",
       "notice(<system-reminder>r</system-reminder>);"},
      {R"([{"role":"user","content":"do it<system-reminder>r</system-reminder>"}])", "human(do it);"},
      {R"([{"role":"user","content":"[pelmora:compacted] old"},{"role":"assistant","content":"pelmora:compacted x"}])",
       "previous([pelmora:compacted] old);previous(pelmora:compacted x);"},
      {R"([{"role":"user","content":" \n "}])", ""},
      {R"([{"role":"system","content":[{"type":"tool_use","id":"s","name":"X"},{"type":"text","text":"sys"}]},
          {"role":"user","content":[{"type":"tool_result","tool_use_id":"s","content":"r"}]}])",
       "result(- {} r);"},
      {R"([{"role":"assistant","content":[{"type":"tool_use","id":"a","name":"Bash"}]},
          {"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"1"},
                                    {"type":"tool_result","tool_use_id":"a","content":"2","is_error":true}]}])",
       "result(Bash {} 1);result(Bash {} 2 !);"},
      {R"([{"role":"assistant","content":[{"type":"tool_use","name":"NoId","input":{}}]},
          {"role":"user","content":[{"type":"tool_result","content":[{"type":"text","text":"paired"}]}]}])",
       "result(NoId {} paired);"},
      {R"([{"role":"assistant","content":"I will look."},"junk",{"role":"user","content":[5,{"type":"text","text":"   "}]}])",
       "note(I will look.);"},
  };
  for (const auto& [items, expected] : cases) EXPECT_EQ(describe(events(items, "messages")), expected) << items;
}

TEST(CompactionReaders, ResponsesHistoryReadsAsEvents) {
  // Arguments arrive as a string of JSON. One that parses to an object is used as the arguments;
  // anything else goes under the key input, parsed where that worked ([1,2] stays a list) and raw
  // where it did not ("not json", ""). Arguments that are already an object are wrapped as well. A
  // custom tool's input is free text and is not parsed even if it looks like JSON. A developer
  // message counts just when it carries the compaction mark. An output such as "error: no" does
  // not set the error flag, hence no "!" in these expectations.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([{"role":"user","content":[{"type":"input_text","text":"go"}]}])", "human(go);"},
      {R"([{"type":"message","role":"developer","content":"pelmora:compacted"},{"type":"message","role":"developer","content":"d"}])",
       "previous(pelmora:compacted);"},
      {R"([{"type":"function_call","call_id":"c","name":"shell","arguments":"{\"cmd\":[\"ls\",\"-l\"]}"},
          {"type":"function_call_output","call_id":"c","output":"error: no"}])",
       R"(result(shell {"cmd":["ls","-l"]} error: no);)"},
      {R"([{"type":"function_call","call_id":"c","name":"f","arguments":"not json"},{"type":"function_call_output","call_id":"c","output":"o"}])",
       R"(result(f {"input":"not json"} o);)"},
      {R"([{"type":"function_call","call_id":"c","name":"f","arguments":"[1,2]"},{"type":"function_call_output","call_id":"c","output":"o"}])",
       R"(result(f {"input":[1,2]} o);)"},
      {R"([{"type":"function_call","call_id":"c","name":"f","arguments":""},{"type":"function_call_output","call_id":"c","output":"o"}])",
       R"(result(f {"input":""} o);)"},
      // NaN is not JSON, a repeated key is refused, and 1e400 keeps its lexeme.
      {R"([{"type":"function_call","call_id":"c","name":"f","arguments":"{\"x\":NaN}"},{"type":"function_call_output","call_id":"c","output":"o"}])",
       R"(result(f {"input":"{\"x\":NaN}"} o);)"},
      {R"([{"type":"function_call","call_id":"c","name":"f","arguments":"{\"x\":1,\"x\":2}"},{"type":"function_call_output","call_id":"c","output":"o"}])",
       R"(result(f {"input":"{\"x\":1,\"x\":2}"} o);)"},
      {R"([{"type":"function_call","call_id":"c","name":"f","arguments":"{\"x\":1e400}"},{"type":"function_call_output","call_id":"c","output":"o"}])",
       R"(result(f {"x":1e400} o);)"},
      {R"([{"type":"function_call","call_id":"c","name":"f","arguments":{"k":1}},{"type":"function_call_output","call_id":"c","output":"o"}])",
       R"(result(f {"input":{"k":1}} o);)"},
      {R"([{"type":"custom_tool_call","call_id":"c","name":"apply_patch","input":"{\"a\":1}"},
          {"type":"custom_tool_call_output","call_id":"c","output":[{"type":"input_text","text":"done"}]}])",
       R"(result(apply_patch {"input":"{\"a\":1}"} done);)"},
      {R"([{"type":"function_call_output","call_id":"gone","output":"failed badly"}])", "result(- {} failed badly);"},
      {R"([{"type":"reasoning","summary":[]},{"type":"message","role":"assistant","content":[{"type":"output_text","text":"ok"}]}])",
       "note(ok);"},
  };
  for (const auto& [items, expected] : cases) EXPECT_EQ(describe(events(items, "input")), expected) << items;
}

TEST(CompactionReaders, TargetNamesWhatTheCallActedOn) {
  // The keys are tried in a fixed order, with the file paths ahead of command. A path that is an
  // empty string ends the search, so the command "ls" beside it is not used, whereas a blank
  // command lets query answer. A value of the wrong type is skipped, as with file_path 7. The
  // parts of a command list are joined with blanks, numbers included, and a target is returned
  // untrimmed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"path":"","command":"ls"})", ""},
      {R"({"pattern":"x","path":"src"})", "src"},
      {R"({"command":["git","status",3]})", "git status 3"},
      {R"({"command":"  ","query":"q"})", "q"},
      {R"({"url":" http://x "})", " http://x "},
      {R"({})", ""},
      {R"({"file_path":7,"path":"p"})", "p"},
  };
  for (const auto& [args, target] : cases) EXPECT_EQ(compaction::_target(J(args).as_object()), target) << args;
}

TEST(CompactionReaders, ActionNamesAToolsKind) {
  // Names are matched by what they contain, not as whole words: "location" and "readwrite" both
  // count as reading, the second although it also contains "write". A name of no known kind, such
  // as Task, is its own verb, and an empty or absent name becomes "tool".
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"Bash", "run"},     {"exec_command", "run"}, {"str_replace_based_edit_tool", "edit"},
      {"Read", "read"},    {"view", "read"},        {"glob", "search"},
      {"Task", "Task"},    {"", "tool"},            {std::nullopt, "tool"},
      {"location", "read"}, {"readwrite", "read"},
  };
  for (const auto& [name, verb] : cases) EXPECT_EQ(compaction::_action(name), verb) << name.value_or("(none)");
}

TEST(CompactionReaders, PlainUnwrapsCommandRecords) {
  struct Case {
    std::string text;
    // The text meant for quoting: the command's output, with a line for its exit code in front
    // when that is not zero.
    std::string readable;
    // The text in which failures are looked for. It is empty for a record with a zero or unusable
    // status, so the word "error" in the output of a successful command is not taken for a
    // failure.
    std::string scan;
  };
  // A record counts when the text starts with a complete JSON object that has output at its top
  // level; one that is cut off, or has output one level down, stays plain text. A status of 1.5 is
  // treated like a missing one. Text after the record is kept in both forms, so "  kept" is still
  // scanned although the record before it succeeded. "Script error:" and the indented line below
  // it become one line in the scan, which lets a reader that works by lines report the reason with
  // the heading.
  const std::vector<Case> cases = {
      {R"({"chunk_id":1,"exit_code":0,"output":"a\nerror b\nc"})", "a\nerror b\nc", ""},
      {R"({"exit_code":2,"output":"x\ny"})", "exit code 2\nx\ny", "failed: exit code 2\nx\ny"},
      {R"({"exit_code":-1,"output":"x"})", "exit code -1\nx", "failed: exit code -1\nx"},
      {R"({"output":"o"})", "o", ""},
      {R"({"exit_code":1.5,"output":"o"})", "o", ""},
      {R"({"exit_code":0,"output":""})", "", ""},
      {R"({"exit_code":3,"output":""})", "exit code 3", "failed: exit code 3"},
      {"line1\r\nline2\r\n", "line1\nline2", "line1\nline2"},
      {R"({"output":"cut)", R"({"output":"cut)", R"({"output":"cut)"},
      {R"({"a":{"output":"x"}})", R"({"a":{"output":"x"}})", R"({"a":{"output":"x"}})"},
      {"  {\"exit_code\":0,\"output\":\"in\"}\n  kept", "in\n  kept", "  kept"},
      {"Script error:\n    boom\nthird", "Script error:\n    boom\nthird", "Script error: boom\nthird"},
      {"  Script error:  \n\n  boom", "  Script error:  \n\n  boom", "  Script error:  \n\n  boom"},
      // Any length: a 5,000-digit status neither overflows nor fails.
      {"{\"exit_code\":" + std::string(4000, '9') + ",\"output\":\"o\"}", "exit code " + std::string(4000, '9') + "\no",
       "failed: exit code " + std::string(4000, '9') + "\no"},
  };
  for (const Case& c : cases) {
    const compaction::Plain plain = compaction::_plain(c.text);
    EXPECT_EQ(plain.readable, c.readable) << c.text;
    EXPECT_EQ(plain.scan, c.scan) << c.text;
  }
}

TEST(CompactionReaders, ExitAndErrorPatternsReadOutcomes) {
  // The status comes back as text in its shortest form: case does not matter, colons and line
  // feeds may stand before the number, "007" becomes "7" and "-0" becomes "0".
  EXPECT_EQ(compaction::patterns::exit_status("Exit Code: 3"), "3");
  EXPECT_EQ(compaction::patterns::exit_status("exited with code\n-12"), "-12");
  EXPECT_EQ(compaction::patterns::exit_status("EXIT STATUS:: 007"), "7");
  EXPECT_EQ(compaction::patterns::exit_status("exit status -0"), "0");
  // The word code or status is required, and a sign must touch its digits; otherwise ordinary
  // prose with a number in it would read as an exit status.
  EXPECT_EQ(compaction::patterns::exit_status("exit 3"), std::nullopt);
  EXPECT_EQ(compaction::patterns::exit_status("exit code - 3"), std::nullopt);
  // A status this long fits no integer type, so it has to be handled as a string of digits all the
  // way.
  EXPECT_EQ(compaction::patterns::exit_status("exit code " + std::string(5000, '4')), std::string(5000, '4'));
  using V = std::vector<std::string_view>;
  // The words must stand alone: "errors" and "failures" do not match, "error:" and "failed:" do.
  // Matching lines are returned whole, in their order, up to the given number.
  EXPECT_EQ(compaction::patterns::error_lines("errors here\nfailures\nerror: x\nfailed: exit code 2\nok", 9),
            (V{"error: x", "failed: exit code 2"}));
  // Underscores, letters and accented letters count as part of a word, so none of the three lines
  // has a free-standing "error". The literal is split because the hex escape would otherwise
  // swallow the "e" after it.
  EXPECT_EQ(compaction::patterns::error_lines("a_error\nerror_b\n\xC3\xA9" "error", 9), V{});
  // Lines end at the line feed alone, so the carriage return stays. The limit of 1 stops the
  // search before FATAL. The result holds views into the argument, which here is a literal and
  // outlives them.
  EXPECT_EQ(compaction::patterns::error_lines("Error\r\nFATAL\n", 1), (V{"Error\r"}));
}

// ---- File ledger --------------------------------------------------------------------

struct Call {
  std::string name;
  // JSON text that must parse to an object, since fed() calls as_object() on it.
  std::string args;
  std::string result;
  // Defaults to success, so a case spells it out just where the ledger has to ignore a call.
  bool failed = false;
};

// Shows the calls to one ledger in the given order. The order matters because an edit is replayed
// on the content that the calls before it left.
compaction::_Files fed(const std::vector<Call>& calls) {
  compaction::_Files files;
  for (const Call& c : calls) files.see(c.name, J(c.args).as_object(), c.result, c.failed);
  return files;
}

// Prints what the ledger offers with a filter that accepts each path. Entries come newest first,
// so the string also pins the order of the files.
std::string shown(const compaction::_Files& files) {
  std::string out;
  for (const auto& [path, content] : files.shown([](const std::string&) { return true; })) {
    out += path + "=" + content + ";";
  }
  return out;
}

TEST(CompactionLedger, ReadTextRecognisesWholeNumberedReads) {
  // A gutter is optional spaces, a number, and then a tab or an arrow. Without one at the start
  // the text is taken for a message, not a file, and the result is nullopt. A file that is really
  // empty arrives as a lone reminder and gives an empty string, so the two outcomes must be kept
  // apart. Blank lines between numbered ones survive, while line feeds at the end are dropped:
  // "1\ta\n\n2\tb\n\n\n" becomes "a\n\nb".
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"     1\tone\n     2\ttwo\n", "one\ntwo"},
      {"   12\xE2\x86\x92word", "word"},
      {"\t12\tword", std::nullopt},  // a tab is no gutter: only spaces may lead
      {"1\t12\tword", "12\tword"},    // only the first gutter goes
      {"Error: no such file", std::nullopt},
      {"<system-reminder>\nx\n</system-reminder>", ""},
      {"1\ta\n\n2\tb\n\n\n", "a\n\nb"},
      {"1\t\xD9\xA3", "\xD9\xA3"},
  };
  for (const auto& [text, content] : cases) EXPECT_EQ(compaction::_read_text(JsonObject{}, text), content) << text;
  // Any range argument means the text may be part of the file, so it cannot serve as its content.
  // What counts is that the argument is present and not null: 0 and false still refuse the read,
  // while null is the same as leaving it out.
  EXPECT_EQ(compaction::_read_text(J(R"({"offset":0})").as_object(), "1\ta"), std::nullopt);
  EXPECT_EQ(compaction::_read_text(J(R"({"limit":null})").as_object(), "1\ta"), "a");
  EXPECT_EQ(compaction::_read_text(J(R"({"view_range":false})").as_object(), "1\ta"), std::nullopt);
}

// An edit is replayed on known content when it has one possible outcome. Where the outcome is
// unclear the file is dropped, because showing no content is better than showing content that
// differs from the disk.
TEST(CompactionLedger, EditsReplayExactlyOrDropTheFile) {
  // Contains "abc" twice, which makes an edit of "abc" ambiguous unless replace_all is given.
  const Call read_abc{"Read", R"({"file_path":"f"})", "1\tabc abc"};
  struct Case {
    std::vector<Call> calls;
    std::string shown;
  };
  // Matches are counted without overlap, so "aa" occurs once in "aaa" and the edit gives "ba". An
  // empty old_string matches once in an empty file, but at three places in "ab"; that is ambiguous
  // alone and gives "-a-b-" with replace_all, for which 1 is as good as true. A failed write
  // changes nothing. An empty file_path ends the search for a path, while one of the wrong type
  // lets path answer. An edit of a file whose content is unknown leaves it unknown.
  const std::vector<Case> cases = {
      {{read_abc}, ""},  // read only: never touched
      {{read_abc, {"Edit", R"({"file_path":"f","old_string":"abc","new_string":"x"})", ""}}, ""},
      {{read_abc, {"Edit", R"({"file_path":"f","old_string":"abc","new_string":"x","replace_all":true})", ""}},
       "f=x x;"},
      {{{"Write", R"({"file_path":"f","content":"aaa"})", ""},
        {"Edit", R"({"file_path":"f","old_string":"aa","new_string":"b"})", ""}},
       "f=ba;"},
      {{{"Write", R"({"file_path":"f","content":""})", ""}, {"Edit", R"({"file_path":"f","old_string":"","new_string":"n"})", ""}},
       "f=n;"},
      {{{"Write", R"({"file_path":"f","content":"ab"})", ""},
        {"Edit", R"({"file_path":"f","old_string":"","new_string":"-"})", ""}},
       ""},
      {{{"Write", R"({"file_path":"f","content":"ab"})", ""},
        {"Edit", R"({"file_path":"f","old_string":"","new_string":"-","replace_all":1})", ""}},
       "f=-a-b-;"},
      {{{"Edit", R"({"file_path":"f","old_string":"a","new_string":"b"})", ""}}, ""},
      {{{"Write", R"({"file_path":"f","content":"v"})", ""}, {"Write", R"({"file_path":"f","content":"w"})", "", true}},
       "f=v;"},
      {{{"Write", R"({"file_path":"","path":"p","content":"v"})", ""}}, ""},
      {{{"Write", R"({"file_path":1,"path":"p","content":"v"})", ""}}, "p=v;"},
      {{{"Write", R"({"file_path":"f","content":"v"})", ""},
        {"str_replace_based_edit_tool", R"({"command":"view","path":"f"})", ""}},
       ""},
      {{{"Write", R"({"file_path":"f","content":"v"})", ""}, {"apply_patch", R"({"input":"*** Update File: f"})", ""}},
       "f=v;"},
      {{{"Write", R"({"file_path":"f","content":"v"})", ""}, {"MultiEdit", R"({"file_path":"f","edits":"bad"})", ""}},
       ""},
      {{{"Write", R"({"file_path":"f","content":"v"})", ""}, {"Read", R"({"file_path":"f"})", "no gutter here"}},
       "f=v;"},
  };
  for (const Case& c : cases) {
    // The calls of a case spelled out, so that a failure shows which sequence it was.
    std::string calls;
    for (const Call& call : c.calls) calls += call.name + call.args + " ";
    EXPECT_EQ(shown(fed(c.calls)), c.shown) << calls;
  }
}

TEST(CompactionLedger, AFailedReplayKeepsItsPlaceForALaterRead) {
  // The first edit of the MultiEdit would turn "1" into "2", but the second finds no "zz". The
  // whole content is dropped then, rather than kept with half of the edits.
  compaction::_Files files = fed({
      {"Write", R"({"file_path":"a","content":"1"})", ""},
      {"Write", R"({"file_path":"b","content":"x"})", ""},
      {"MultiEdit", R"({"file_path":"a","edits":[{"old_string":"1","new_string":"2"},{"old_string":"zz","new_string":"3"}]})",
       ""},
  });
  EXPECT_EQ(shown(files), "b=x;");
  // A file that was merely read is not shown, but this one was written earlier and still counts as
  // changed. A whole read is therefore enough to bring its content back.
  files.see("Read", J(R"({"file_path":"a"})").as_object(), "1\trestored", false);
  EXPECT_EQ(shown(files), "b=x;a=restored;");  // `a` keeps its older place
}

TEST(CompactionLedger, ShownTakesTheNewestFourThatFit) {
  std::vector<Call> calls;
  for (const char* path : {"p1", "p2", "p3", "p4", "p5"}) {
    calls.push_back({"Write", std::string(R"({"file_path":")") + path + R"(","content":"c"})", ""});
  }
  // One character over the size a file may have to be shown; the next call writes one of exactly
  // that size.
  calls.push_back({"Write", R"({"file_path":"big","content":")" + std::string(6001, 'b') + R"("})", ""});
  calls.push_back({"Write", R"({"file_path":"max","content":")" + std::string(6000, 'm') + R"("})", ""});
  const compaction::_Files files = fed(calls);
  std::vector<std::string> paths;
  // Newest first: max fits, big is too long, p5 is taken, p4 is refused by the filter, and p3 and
  // p2 complete the four, which leaves p1 out. A file that is skipped uses up none of the four
  // places. The 6,000 characters are no total for all files either: max alone fills them and three
  // more still follow.
  for (const auto& [path, content] : files.shown([](const std::string& p) { return p != "p4"; })) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"max", "p5", "p3", "p2"}));
}

TEST(CompactionLedger, PatchedFilesReadTheInputOrTheTarget) {
  using V = std::vector<std::string>;
  // One header of each kind; a deleted file counts as patched too, and the paths come back in the
  // order of the headers.
  const std::string patch = "*** Begin Patch\n*** Update File: a.py\n*** Add File: b.py\n*** Delete File: c.py\n";
  EXPECT_EQ(compaction::_patched_files(Json::object({{"input", patch}}).as_object()), (V{"a.py", "b.py", "c.py"}));
  // The patch may also be an element of a command list, behind the program's name.
  EXPECT_EQ(compaction::_patched_files(Json::object({{"command", Json::array({"apply_patch", patch})}}).as_object()),
            (V{"a.py", "b.py", "c.py"}));
  EXPECT_EQ(compaction::_patched_files(JsonObject{}), V{});
  compaction::_Files files;
  // The ledger takes nothing from a patch: neither a content nor a place in the order is recorded.
  files.see("apply_patch", Json::object({{"input", patch}}).as_object(), "", false);
  EXPECT_TRUE(files.text.empty());
  EXPECT_TRUE(files.order.empty());
}

}  // namespace
