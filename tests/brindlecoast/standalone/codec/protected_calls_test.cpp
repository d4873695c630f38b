/*
 * Checks how the tool calls of a conversation are sorted into two groups: calls whose identifiers
 * are protected, and calls that read a whole source file, kept with the path. shell_source_path is
 * tested first on its own, because the classifier depends on the same reading of commands when a
 * call carries a shell line and no path. The table of message shapes then runs through
 * protected_call_ids_split, which keeps the groups apart, and protected_call_ids, which must
 * return their union. The last tests cover how identifiers become set keys and which malformed
 * messages are refused.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/standalone/codec/transform.hpp"

namespace brindlecoast::standalone::codec {
namespace {

using core::Json;

// Only the outer document is read strictly. An arguments member written as text stays a string
// here and is read later by the classifier, which is why a case can carry a repeated key and NaN
// inside it.
Json conversation(std::string_view json) { return core::strict_loads(json); }

// The entries come in the order their identifiers were first met, so comparing the lists checks
// that order as well as the paths.
std::vector<std::pair<std::string, std::string>> sources_of(const ProtectedCalls& calls) {
  return calls.source_paths.entries();
}

TEST(ShellSourcePath, RecognisesOnlyPlainWholeFileReads) {
  struct Case {
    std::string command;
    // No value means that the command is not taken as a whole-file read, which is also the answer
    // to every form the parser does not understand.
    std::optional<std::string> expected;
  };
  // Only the last command after && or ; counts, and its first word must be exactly cat or bat once
  // quotes are removed. Options, pipes and redirections rule it out, since the output might then
  // not be the whole file. Exactly one word may have a code suffix: "notes.txt main.py" gives
  // main.py, "a.py b.py" gives nothing. Suffixes match in any case and behind trailing slashes,
  // but the path is returned as written. At the limit, 4 + 4089 + 3 makes 4096 characters, which
  // pass; one more is refused.
  const std::vector<Case> cases = {
      {"cat main.py", "main.py"},
      {"bat src/lib.rs", "src/lib.rs"},
      {"cd repo && cat main.go", "main.go"},
      {"cat main.go; echo done", std::nullopt},
      {"echo a && cat x.go ; cat y.rs", "y.rs"},
      {"cat main.py &", "main.py"},  // a single & does not separate
      {"cat -n main.go", std::nullopt},
      {"cat -- main.go", std::nullopt},
      {"cat - main.go", std::nullopt},
      {"cat a.py b.py", std::nullopt},
      {"cat notes.txt main.py", "main.py"},
      {"cat main.py | head", std::nullopt},
      {"cat main.py 2>/dev/null", std::nullopt},
      {"cat < main.py", std::nullopt},
      {"cat 'my file.py'", "my file.py"},
      {"cat \"dir\\\"x/a\\\\b.py\"", "dir\"x/a\\b.py"},
      {"cat \"a\\nb.py\"", "a\\nb.py"},  // the backslash stays before other characters
      {"cat my\\ file.py", "my file.py"},
      {"cat 'a'\"b\"c.py", "abc.py"},
      {"cat 'unclosed.py", std::nullopt},
      {"cat \"unclosed.py", std::nullopt},
      {"cat main.py\\", std::nullopt},
      {"CAT main.py", std::nullopt},
      {"/bin/cat main.py", std::nullopt},
      {"'cat' main.py", "main.py"},
      {"cat MAIN.PY", "MAIN.PY"},
      {"cat main.\u212At", "main.\u212At"},  // the Kelvin sign lower-cases to k
      {"cat src/App.tsx/", "src/App.tsx/"},
      {"cat src/App.tsx/./", "src/App.tsx/./"},
      {"cat .py", std::nullopt},
      {"cat main.", std::nullopt},
      {"cat Makefile", std::nullopt},
      {"cat main.py # other.py", std::nullopt},  // '#' is an ordinary word here
      {"cat main.py ''", "main.py"},
      {"  cat main.py\u3000\u001f ", "main.py"},
      {"cat\u00a0main.py", std::nullopt},  // no-break space does not separate words
      {"grep -n thing file.py", std::nullopt},
      {"", std::nullopt},
      {"cat " + std::string(4096 - 7, 'b') + ".py", std::string(4096 - 7, 'b') + ".py"},
      {"cat " + std::string(4097 - 7, 'b') + ".py", std::nullopt},
  };
  for (const Case& c : cases) {
    // The command is passed as a JSON value because it comes from call arguments, where it may
    // have any type.
    EXPECT_EQ(shell_source_path(Json(c.command), code_suffixes()), c.expected) << c.command;
  }
  // The limit counts characters, not bytes.
  std::string wide = "cat " + std::string(2044, 'x');
  // Brings the text to 2048 + 2045 + 3 = 4096 characters. Each added letter takes two bytes in
  // UTF-8, so the text has 6141 bytes and a limit on bytes would refuse it.
  for (int i = 0; i < 2045; ++i) wide += "\u00e9";
  wide += ".py";
  ASSERT_EQ(core::text::length(wide), 4096u);
  EXPECT_TRUE(shell_source_path(Json(wide), code_suffixes()).has_value());

  // Values that are not text give no path and no error. A list of words is not joined into a
  // command either.
  EXPECT_EQ(shell_source_path(Json(5), code_suffixes()), std::nullopt);
  EXPECT_EQ(shell_source_path(Json::array({"cat", "a.py"}), code_suffixes()), std::nullopt);
  // The suffixes come from the caller: the same file name gives nothing with the code suffixes.
  EXPECT_EQ(shell_source_path(Json("cat notes.txt"), {".txt"}), "notes.txt");
}

TEST(ProtectedCallIds, ClassifiesCallsOfEveryShape) {
  struct Case {
    const char* name;
    const char* messages;
    // Names protected in addition to the built-in rule, which applies even when this set is empty.
    std::set<std::string> protected_tools;
    std::set<std::string> expected_protected;
    // A list and not a map, because the order is part of the result. Reads of x, y and x again
    // give x first, with the path of its second read.
    std::vector<std::pair<std::string, std::string>> expected_sources;
  };
  // A call is protected if its name ends in decode_evidence, if the caller's set has the name, or
  // if its arguments hold verbatim as the boolean true; "true" and 1 do not count. Only a call
  // that is not protected is examined for a path, first under the path keys and then under the
  // shell keys, going on past each key that yields none. Arguments may be an object or its JSON
  // text; anything else counts as empty. A present arguments member hides input, even when it is
  // null.
  const std::vector<Case> cases = {
      {"responses read of a code file",
       R"([{"type":"function_call","call_id":"c1","name":"read","arguments":"{\"path\":\"app.py\"}"}])",
       {},
       {},
       {{"c1", "app.py"}}},
      {"custom tool input is free text, never a source read",
       R"([{"type":"custom_tool_call","call_id":"c1","name":"shell","input":"cat main.py"}])",
       {},
       {},
       {}},
      {"custom tool protected by its name",
       R"([{"type":"custom_tool_call","call_id":"c1","name":"mcp__x__decode_evidence","input":"free text"}])",
       {},
       {"c1"},
       {}},
      {"arguments win over input even when null",
       R"([{"type":"function_call","call_id":"c1","name":"r","arguments":null,"input":{"path":"a.py"}}])",
       {},
       {},
       {}},
      {"input used when arguments are missing",
       R"([{"type":"function_call","call_id":"c1","name":"r","input":{"path":"a.py"}}])",
       {},
       {},
       {{"c1", "a.py"}}},
      {"policy tool name", R"([{"type":"function_call","call_id":"c1","name":"secret_read","arguments":"{}"}])",
       {"secret_read"},
       {"c1"},
       {}},
      {"verbatim flag protects whatever the name",
       R"([{"type":"function_call","call_id":"c1","name":"r","arguments":"{\"verbatim\":true}"},
           {"type":"function_call","call_id":"c2","name":"r","arguments":"{\"verbatim\":\"true\"}"},
           {"type":"function_call","call_id":"c3","name":"r","arguments":"{\"verbatim\":1}"}])",
       {},
       {"c1"},
       {}},
      {"protected source read is protected only",
       R"([{"type":"function_call","call_id":"c1","name":"x_decode_evidence","arguments":"{\"path\":\"a.py\"}"}])",
       {},
       {"c1"},
       {}},
      {"missing and null identifiers leave no trace",
       R"([{"type":"function_call","name":"decode_evidence","arguments":"{}"},
           {"type":"function_call","call_id":null,"name":"r","arguments":"{\"path\":\"a.py\"}"}])",
       {},
       {},
       {}},
      {"one id met as protected and as source, either order",
       R"([{"type":"function_call","call_id":"a","name":"decode_evidence","arguments":"{}"},
           {"type":"function_call","call_id":"a","name":"r","arguments":"{\"path\":\"a.py\"}"},
           {"type":"function_call","call_id":"b","name":"r","arguments":"{\"path\":\"b.py\"}"},
           {"type":"function_call","call_id":"b","name":"decode_evidence","arguments":"{}"}])",
       {},
       {"a", "b"},
       {{"a", "a.py"}, {"b", "b.py"}}},
      {"a later read replaces the path and keeps the position",
       R"([{"type":"function_call","call_id":"x","name":"r","arguments":"{\"path\":\"first.py\"}"},
           {"type":"function_call","call_id":"y","name":"r","arguments":"{\"path\":\"y.go\"}"},
           {"type":"function_call","call_id":"x","name":"r","arguments":"{\"path\":\"second.py\"}"}])",
       {},
       {},
       {{"x", "second.py"}, {"y", "y.go"}}},
      {"path names a non-code file, file names a code file",
       R"([{"type":"function_call","call_id":"c","name":"r","arguments":"{\"path\":\"notes.md\",\"file\":\"m.rs\"}"}])",
       {},
       {},
       {{"c", "m.rs"}}},
      {"path keys win over shell keys",
       R"([{"type":"function_call","call_id":"c","name":"r","arguments":"{\"command\":\"cat a.py\",\"file_path\":\"b.go\"}"}])",
       {},
       {},
       {{"c", "b.go"}}},
      {"a command that yields nothing does not stop the search",
       R"([{"type":"function_call","call_id":"c","name":"sh","arguments":"{\"command\":\"ls\",\"cmd\":\"cat m.go\"}"}])",
       {},
       {},
       {{"c", "m.go"}}},
      {"a quoting error falls through to the next shell key",
       R"([{"type":"function_call","call_id":"c","name":"sh","arguments":"{\"command\":\"cat 'a.py\",\"script\":\"cat s.sh\"}"}])",
       {},
       {},
       {{"c", "s.sh"}}},
      {"arguments read by the ordinary reader: repeated keys, NaN",
       R"([{"type":"function_call","call_id":"c","name":"r","arguments":"{\"path\":\"a.txt\",\"path\":\"b.py\",\"n\":NaN}"}])",
       {},
       {},
       {{"c", "b.py"}}},
      {"arguments that are not an object count as none",
       R"([{"type":"function_call","call_id":"c","name":"r","arguments":"[\"a.py\"]"},
           {"type":"function_call","call_id":"d","name":"r","arguments":"{broken"}])",
       {},
       {},
       {}},
      {"chat tool calls",
       R"([{"role":"assistant","tool_calls":[
             {"id":"t1","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"x.ts\"}"}},
             {"id":"t2","type":"function","function":{"name":"decode_evidence","arguments":"{}"}},
             {"id":"t3"}]}])",
       {},
       {"t2"},
       {{"t1", "x.ts"}}},
      {"anthropic tool use blocks",
       R"([{"role":"assistant","content":[
             {"type":"text","text":"reading"},
             "not a block",
             {"type":"tool_use","id":"u1","name":"Read","input":{"file_path":"/src/a.c"}},
             {"type":"tool_use","id":"u2","name":"Bash","input":{"command":"cat x.h && cat y.sql"}},
             {"type":"tool_use","id":"u3","name":"Bash","input":{"command":"cat x.h","verbatim":true}}]}])",
       {},
       {"u3"},
       {{"u1", "/src/a.c"}, {"u2", "y.sql"}}},
      // The read calls the clients send, as captured: Claude Code's Read,
      // opencode's read (relative or absolute filePath, with offset and
      // limit), Codex's exec_command with its arguments as a JSON text.
      {"the clients' read calls",
       R"([{"role":"assistant","content":[
             {"type":"tool_use","id":"toolu_1","name":"Read","input":{"file_path":"/tmp/explore/cc/dec.py"}},
             {"type":"tool_use","id":"toolu_2","name":"read","input":{"filePath":"dec.py"}},
             {"type":"tool_use","id":"toolu_3","name":"read","input":{"filePath":"/w/app.js","offset":100,"limit":40}},
             {"type":"tool_use","id":"toolu_4","name":"read","input":{"filePath":"notes.md"}}]},
           {"type":"function_call","status":"completed","id":"fc_1","name":"exec_command",
            "arguments":"{\"cmd\": \"cat dec.py\"}","call_id":"call_1"}])",
       {},
       {},
       {{"toolu_1", "/tmp/explore/cc/dec.py"}, {"toolu_2", "dec.py"}, {"toolu_3", "/w/app.js"}, {"call_1", "dec.py"}}},
      {"tool_calls not a list and content a string contribute nothing",
       R"([{"role":"assistant","tool_calls":{"id":"t1"},"content":"cat a.py"}])",
       {},
       {},
       {}},
      {"gemini contents carry no classified calls",
       R"([{"role":"model","parts":[{"functionCall":{"name":"decode_evidence","args":{"path":"a.py"}}}]}])",
       {},
       {},
       {}},
      {"list identifier on a call that is neither protected nor a read",
       R"([{"type":"function_call","call_id":["x"],"name":"r","arguments":"{}"}])",
       {},
       {},
       {}},
  };
  for (const Case& c : cases) {
    Json messages = conversation(c.messages);
    // One call lands in at most one group, but two calls may share an identifier and put it in
    // both, as "a" and "b" do in the case with either order.
    ProtectedCalls calls = protected_call_ids_split(messages.as_array(), c.protected_tools);
    EXPECT_EQ(calls.protected_ids, c.expected_protected) << c.name;
    EXPECT_EQ(sources_of(calls), c.expected_sources) << c.name;

    // Builds the expected union from the two groups, so the cases need no third list. An
    // identifier found in both appears once, since this is a set.
    std::set<std::string> together = c.expected_protected;
    for (const auto& entry : c.expected_sources) together.insert(entry.first);
    // Runs the second function on the same messages, so the two cannot drift apart unnoticed.
    EXPECT_EQ(protected_call_ids(messages.as_array(), c.protected_tools), together) << c.name;
  }
}

TEST(ProtectedCallIds, IdentifiersCompareByValue) {
  Json messages = conversation(R"([
      {"type":"function_call","call_id":7,"name":"decode_evidence","arguments":"{}"},
      {"type":"function_call","call_id":"8","name":"decode_evidence","arguments":"{}"}])");
  // Called without a set of tool names: decode_evidence is protected by the built-in rule alone.
  std::set<std::string> ids = protected_call_ids(messages.as_array());
  EXPECT_EQ(ids.size(), 2u);
  // Lookups must go through call_id_key, as the classifier's entries do, because the key also
  // tells the type. The number 7 and the text "8" are in the set; the text "7" and the number 8
  // are not, though they print alike.
  Json seven(7);
  Json eight_text("8");
  Json eight(8);
  Json seven_text("7");
  EXPECT_EQ(ids.count(*call_id_key(&seven)), 1u);
  EXPECT_EQ(ids.count(*call_id_key(&eight_text)), 1u);
  EXPECT_EQ(ids.count(*call_id_key(&eight)), 0u);
  EXPECT_EQ(ids.count(*call_id_key(&seven_text)), 0u);
  // A default Json is null. A null identifier and an absent one, passed as a null pointer, both
  // give no key, so such calls leave nothing in either group.
  Json null_id;
  EXPECT_EQ(call_id_key(&null_id), std::nullopt);
  EXPECT_EQ(call_id_key(nullptr), std::nullopt);
}

TEST(ProtectedCallIds, RefusesShapesItCannotPassOver) {
  // The first three have a tool call, or its function member, that is not an object; a call with
  // no function member at all is accepted in the table above. The other three use a list or an
  // object as identifier on a call that has to be recorded. The same kind of identifier passes on
  // a call that is neither protected nor a read, because no key is needed there.
  const std::vector<const char*> refused = {
      R"([{"role":"assistant","tool_calls":["t1"]}])",
      R"([{"role":"assistant","tool_calls":[{"id":"t1","function":null}]}])",
      R"([{"role":"assistant","tool_calls":[{"id":"t1","function":"read"}]}])",
      R"([{"type":"function_call","call_id":{"a":1},"name":"decode_evidence","arguments":"{}"}])",
      R"([{"type":"function_call","call_id":["a"],"name":"r","arguments":"{\"path\":\"a.py\"}"}])",
      R"([{"role":"assistant","content":[{"type":"tool_use","id":[1],"name":"Read","input":{"path":"a.go"}}]}])",
  };
  for (const char* text : refused) {
    Json messages = conversation(text);
    // The error must reach the caller. Passing over such a call would leave its result out of both
    // groups without a sign.
    EXPECT_THROW(protected_call_ids(messages.as_array()), core::InvalidValue) << text;
  }
}

}  // namespace
}  // namespace brindlecoast::standalone::codec
