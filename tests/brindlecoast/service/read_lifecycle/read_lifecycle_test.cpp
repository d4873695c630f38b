// Obsolete reads: which tool results a later read or edit makes obsolete, in
// each provider shape, and the marker that replaces them.

#include "brindlecoast/service/read_lifecycle.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"

namespace brindlecoast::service::read_lifecycle {
namespace {

using core::Json;
using core::JsonArray;

// Anthropic shapes: one call per assistant message, one result per user
// message unless grouped.
Json use(const std::string& id, const std::string& name, Json input) {
  // The id is the sole link between a call and its answer: result_block repeats it as tool_use_id,
  // so a case that mistypes it loses the tool name and path for that result.
  return Json::object({{"type", "tool_use"}, {"id", Json(id)}, {"name", Json(name)}, {"input", std::move(input)}});
}
// Takes a list so that several calls can share one assistant message, which the case about results
// in one message depends on.
Json calls(std::vector<Json> blocks) {
  return Json::object({{"role", "assistant"}, {"content", Json(JsonArray(std::move(blocks)))}});
}
Json result_block(const std::string& id, const std::string& text) {
  return Json::object({{"type", "tool_result"}, {"tool_use_id", Json(id)}, {"content", Json(text)}});
}
Json results(std::vector<Json> blocks) {
  return Json::object({{"role", "user"}, {"content", Json(JsonArray(std::move(blocks)))}});
}
Json path_args(const std::string& path) { return Json::object({{"file_path", Json(path)}}); }
Json user(const std::string& text) { return Json::object({{"role", "user"}, {"content", Json(text)}}); }

// A call and its result as two messages.
void step(JsonArray& list, const std::string& id, const std::string& name, Json input, const std::string& text) {
  // Two messages go in per step. With the user's ask at index 0, the results of the first, second
  // and third step land at 2, 4 and 6, and those are the numbers the expected lists use.
  list.push_back(calls({use(id, name, std::move(input))}));
  list.push_back(results({result_block(id, text)}));
}

// The two fields that the table of cases compares. Handle, key, path and original text have tests
// of their own further down.
struct Expected {
  std::size_t index;
  std::string reason;
};

// Keeps the order in which plan returned the entries, so the comparison with a case also fixes
// that order.
std::vector<Expected> summary(const std::vector<ConstEntry>& entries) {
  std::vector<Expected> out;
  for (const ConstEntry& entry : entries) out.push_back({entry.index, entry.reason});
  return out;
}

// Comparing two vectors with EXPECT_EQ needs this operator; it is found through the namespace of
// Expected, so the two have to stay together.
bool operator==(const Expected& a, const Expected& b) { return a.index == b.index && a.reason == b.reason; }
// GoogleTest picks this up by name and prints a failed comparison as, say, (2, stale) instead of
// raw bytes.
void PrintTo(const Expected& e, std::ostream* os) { *os << "(" << e.index << ", " << e.reason << ")"; }

// The field start is passed to plan as the first index that may yield an entry; the default of 0
// admits the whole list.
struct Case {
  std::string name;
  JsonArray messages;
  std::size_t start = 0;
  std::vector<Expected> expected;
};

Json ranged(const std::string& path, int offset, int limit) {
  return Json::object({{"file_path", Json(path)}, {"offset", offset}, {"limit", limit}});
}

std::vector<Case> cases() {
  std::vector<Case> all;
  // The ask is pushed before build runs, so a builder appends from index 1 on. A builder that
  // pushes a message of its own ahead of its steps shifts their results by one.
  const auto add = [&](std::string name, const std::function<void(JsonArray&)>& build, std::vector<Expected> expected,
                       std::size_t start = 0) {
    Case c{std::move(name), {}, start, std::move(expected)};
    c.messages.push_back(user("work on the parser"));
    build(c.messages);
    all.push_back(std::move(c));
  };
  // Positions: the first message is the user's ask, then two per step.
  add("read twice: the first is superseded", [](JsonArray& m) {
    // The results sit at 2 and 4. The second read shows the whole file again, so 2 goes, while 4
    // has nothing after it and stays.
    step(m, "a", "Read", path_args("src/a.py"), "v1");
    step(m, "b", "Read", path_args("src/a.py"), "v2");
  }, {{2, "superseded"}});
  add("read then edit: stale", [](JsonArray& m) {
    step(m, "a", "Read", path_args("a.py"), "v1");
    step(m, "b", "Edit", path_args("a.py"), "ok");
  }, {{2, "stale"}});
  add("read, read, edit: no full read is left", [](JsonArray& m) {
    // The write at 6 comes after both reads, yet 2 is reported as superseded: a later covering
    // read decides the reason ahead of a later edit. The read at 4 has just the write after it and
    // is stale.
    step(m, "a", "Read", path_args("a.py"), "v1");
    step(m, "b", "Read", path_args("a.py"), "v2");
    step(m, "c", "Write", path_args("a.py"), "written");
  }, {{2, "superseded"}, {4, "stale"}});
  add("results in one message never touch each other", [](JsonArray& m) {
    // Both results are in message 2. An edit counts against a read when its result is in a later
    // message, so the read stays even though the edit's block follows it.
    m.push_back(calls({use("a", "Read", path_args("a.py")), use("b", "Edit", path_args("a.py"))}));
    m.push_back(results({result_block("a", "v1"), result_block("b", "ok")}));
  }, {});
  add("a path never touched again stays, and so does the newest read", [](JsonArray& m) {
    step(m, "a", "Read", path_args("a.py"), "v1");
    step(m, "b", "Read", path_args("b.py"), "w1");
  }, {});
  add("paths are not normalised", [](JsonArray& m) {
    // Paths are compared as written, so "./a.py" and "a.py" count as two files and neither read
    // affects the other.
    step(m, "a", "Read", path_args("a.py"), "v1");
    step(m, "b", "Read", path_args("./a.py"), "v2");
  }, {});
  add("the same range covers", [](JsonArray& m) {
    step(m, "a", "Read", ranged("a.py", 100, 50), "v1");
    step(m, "b", "Read", ranged("a.py", 100, 50), "v2");
  }, {{2, "superseded"}});
  add("another range does not cover", [](JsonArray& m) {
    // The newer read starts at 150 and the older at 100, so dropping the older one would lose text
    // that the newer does not show.
    step(m, "a", "Read", ranged("a.py", 100, 50), "v1");
    step(m, "b", "Read", ranged("a.py", 150, 50), "v2");
  }, {});
  add("a partial read does not cover a whole one", [](JsonArray& m) {
    // The newer read has the same path but returns a part of the file, and the whole text in v1
    // could not be rebuilt from it.
    step(m, "a", "Read", path_args("a.py"), "v1");
    step(m, "b", "Read", ranged("a.py", 1, 50), "v2");
  }, {});
  add("a whole read covers a partial one", [](JsonArray& m) {
    step(m, "a", "Read", ranged("a.py", 1, 50), "v1");
    step(m, "b", "Read", path_args("a.py"), "v2");
  }, {{2, "superseded"}});
  add("another revision does not cover", [](JsonArray& m) {
    step(m, "a", "Read", path_args("a.py"), "v1");
    // The revision argument means that the text may differ from the working file, so this read
    // cannot stand in for the plain one, although path and range agree.
    step(m, "b", "Read", Json::object({{"file_path", "a.py"}, {"revision", "HEAD~1"}}), "v0");
  }, {});
  add("another revision, then an edit: stale", [](JsonArray& m) {
    step(m, "a", "Read", path_args("a.py"), "v1");
    // The commit argument keeps the read at 4 from superseding the one at 2, so both wait for the
    // edit at 6. That edit makes both stale, the read of the other revision included.
    step(m, "b", "Read", Json::object({{"file_path", "a.py"}, {"commit", "abc"}}), "v0");
    step(m, "c", "Edit", path_args("a.py"), "ok");
  }, {{2, "stale"}, {4, "stale"}});
  add("a failed later read touches nothing", [](JsonArray& m) {
    step(m, "a", "Read", path_args("a.py"), "v1");
    // Three wordings of failure in mixed case, at 4, 6 and 8. None counts as a touch, the edit
    // included, so the good read at 2 remains the last usable text.
    step(m, "b", "Read", path_args("a.py"), "ERROR: permission denied");
    step(m, "c", "Read", path_args("a.py"), "... File Not Found ...");
    step(m, "d", "Edit", path_args("a.py"), "Output truncated");
  }, {});
  add("an error on a later line still touches", [](JsonArray& m) {
    step(m, "a", "Read", path_args("a.py"), "v1");
    // The error wording is on the second line of the result. Failure is judged by how the text
    // begins, so file content that mentions an error still counts as a successful read.
    step(m, "b", "Read", path_args("a.py"), "line one\nerror: not really");
  }, {{2, "superseded"}});
  add("a failed read is itself replaced", [](JsonArray& m) {
    // Failure matters for the later result, not for the one being replaced: the error text at 2 is
    // superseded like any other read.
    step(m, "a", "Read", path_args("a.py"), "error: busy");
    step(m, "b", "Read", path_args("a.py"), "v2");
  }, {{2, "superseded"}});
  add("tool names: Glob and Bash neither read nor edit", [](JsonArray& m) {
    step(m, "a", "read_file", path_args("a.py"), "v1");
    step(m, "b", "Glob", path_args("a.py"), "a.py");
    step(m, "c", "Bash", path_args("a.py"), "ran");
  }, {});
  add("tool names: NotebookEdit and str_replace editors edit, even a view", [](JsonArray& m) {
    // The tool's name settles what a call does, not its arguments: the command "view" at 8 still
    // makes the read at 6 stale. That call also gives its path under "path" while the read used
    // "file_path", and the two still match.
    step(m, "a", "read_file", path_args("a.py"), "v1");
    step(m, "b", "NotebookEdit", path_args("a.py"), "ok");
    step(m, "c", "Read", path_args("b.py"), "w1");
    step(m, "d", "str_replace_based_edit_tool",
         Json::object({{"command", "view"}, {"path", "b.py"}}), "w1 again");
  }, {{2, "stale"}, {6, "stale"}});
  add("filePath is a path key, after the others", [](JsonArray& m) {
    // The second call names b.py under filePath and a.py under file_path. The expected entry at 2
    // proves that file_path wins; with b.py the two reads would not meet.
    step(m, "a", "Read", Json::object({{"filePath", "a.py"}}), "v1");
    step(m, "b", "Read", Json::object({{"filePath", "b.py"}, {"file_path", "a.py"}}), "v2");
  }, {{2, "superseded"}});
  add("results marked is_error are neither reads nor touches", [](JsonArray& m) {
    step(m, "a", "Read", path_args("a.py"), "v1");
    m.push_back(calls({use("b", "Edit", path_args("a.py"))}));
    // The text "ok" would pass as a successful edit, so the flag alone keeps the read at 2 from
    // going stale. The messages are built by hand because step has no way to set it.
    Json failed = result_block("b", "ok");
    failed.as_object().set("is_error", true);
    m.push_back(results({failed}));
  }, {});
  add("whitespace-only originals stay", [](JsonArray& m) {
    // The last character is an ideographic space, so blank means Unicode whitespace and not just
    // the ASCII kind.
    step(m, "a", "Read", path_args("a.py"), " \n\t\u3000");
    step(m, "b", "Read", path_args("a.py"), "v2");
  }, {});
  add("reads before the start never become entries", [](JsonArray& m) {
    // The results are at 2, 4 and 6 and the start is 3. The read at 2 is superseded but lies
    // before the start, so the list holds just the read at 4, made stale by the edit at 6.
    step(m, "a", "Read", path_args("a.py"), "v1");
    step(m, "b", "Read", path_args("a.py"), "v2");
    step(m, "c", "Edit", path_args("a.py"), "ok");
  }, {{4, "stale"}}, 3);
  add("history wording keeps every read", [](JsonArray& m) {
    step(m, "a", "Read", path_args("a.py"), "v1");
    step(m, "b", "Read", path_args("a.py"), "v2");
    // The capitals show that the wording is matched without regard to case. One such request
    // empties the whole plan, since the person may need the older text for the comparison.
    m.push_back(user("Compare it with the ORIGINAL VERSION please"));
  }, {});
  add("differences, historic and previously are not history wording", [](JsonArray& m) {
    step(m, "a", "Read", path_args("a.py"), "v1");
    step(m, "b", "Read", path_args("a.py"), "v2");
    // Words that merely contain or resemble the wording do not count: "differences" starts with
    // "diff", which does keep the reads in the next case.
    m.push_back(user("note the differences, historic notes, as said previously"));
  }, {{2, "superseded"}});
  add("tool results only: the wording of the user message before counts", [](JsonArray& m) {
    // The later user messages hold nothing but tool results, so the search goes back to this one
    // at index 1. Without its wording the read at 3 would be superseded by the one at 5.
    m.push_back(user("show the diff"));
    step(m, "a", "Read", path_args("a.py"), "v1");
    step(m, "b", "Read", path_args("a.py"), "v2");
  }, {});
  add("input_text parts are the person's words too", [](JsonArray& m) {
    step(m, "a", "Read", path_args("a.py"), "v1");
    step(m, "b", "Read", path_args("a.py"), "v2");
    m.push_back(Json::object(
        {{"role", "user"},
         {"content", Json::array({Json::object({{"type", "input_text"}, {"text", "show the diff"}})})}}));
  }, {});
  return all;
}

TEST(ReadLifecyclePlan, FindsObsoleteReadsAnthropicShape) {
  for (const Case& c : cases()) {
    const JsonArray before = c.messages;
    EXPECT_EQ(summary(plan(std::as_const(c.messages), c.start)), c.expected) << c.name;
    EXPECT_EQ(Json(c.messages), Json(before)) << c.name << ": plan changed its list";
  }
}

TEST(ReadLifecyclePlan, EntriesPointAtTheTextAndCarryAContentHandle) {
  JsonArray m{user("go")};
  step(m, "a", "Read", path_args("a.py"), "same text");
  step(m, "b", "Read", path_args("a.py"), "same text");
  step(m, "c", "Edit", path_args("a.py"), "ok");
  // The list is not const here, which selects the overload whose entries can be written through.
  // The reads at 2 and 4 give two entries, one superseded and one stale.
  const std::vector<Entry> entries = plan(m);
  ASSERT_EQ(entries.size(), 2u);
  for (const Entry& entry : entries) {
    EXPECT_EQ(entry.key, "content");
    EXPECT_EQ(entry.obj->at("content").as_string(), "same text");
    // The handle is the first 12 hex digits of the text's SHA-256. It depends on the content
    // alone, so the same text at two positions gives the same handle.
    EXPECT_EQ(entry.handle, core::sha256_hex("same text").substr(0, 12));
    EXPECT_EQ(entry.path, "a.py");
  }
  EXPECT_EQ(entries[0].handle, entries[1].handle);
  // The entries point into the list: replacing through them changes it.
  entries[0].obj->set(entries[0].key, Json("marker"));
  EXPECT_EQ(m[2].at("content").as_array()[0].at("content").as_string(), "marker");
}

TEST(ReadLifecyclePlan, ChatAndResponsesShapes) {
  const auto chat_call = [](const std::string& id, const std::string& name, const std::string& arguments) {
    return Json::object(
        {{"role", "assistant"},
         {"tool_calls", Json::array({Json::object({{"id", Json(id)},
                                                   {"type", "function"},
                                                   {"function", Json::object({{"name", Json(name)},
                                                                              {"arguments", Json(arguments)}})}})})}});
  };
  const auto tool = [](const std::string& id, const std::string& text) {
    return Json::object({{"role", "tool"}, {"tool_call_id", Json(id)}, {"content", Json(text)}});
  };
  // Calls are at 1, 3 and 5, results at 2, 4 and 6. The last call's arguments do not parse, so it
  // has no path: it is skipped without an error and leaves the read at 4 alone.
  JsonArray chat{user("go"), chat_call("1", "read_file", R"({"path":"a.py"})"), tool("1", "v1"),
                 chat_call("2", "read_file", R"({"path":"a.py"})"), tool("2", "v2"),
                 chat_call("3", "read_file", "not json"), tool("3", "x")};
  const std::vector<ConstEntry> chat_entries = plan(std::as_const(chat));
  ASSERT_EQ(chat_entries.size(), 1u);
  EXPECT_EQ(chat_entries[0].index, 2u);
  EXPECT_EQ(chat_entries[0].key, "content");

  const auto fc = [](const std::string& id, const std::string& name, const std::string& arguments) {
    return Json::object(
        {{"type", "function_call"}, {"call_id", Json(id)}, {"name", Json(name)}, {"arguments", Json(arguments)}});
  };
  const auto fco = [](const std::string& id, const std::string& text) {
    return Json::object({{"type", "function_call_output"}, {"call_id", Json(id)}, {"output", Json(text)}});
  };
  // Calls and outputs are items of the list itself, without a role, joined by call_id. The patch
  // output at 4 makes the read output at 2 stale.
  JsonArray responses{user("go"), fc("x", "read", R"({"file":"a.py"})"), fco("x", "v1"),
                      fc("y", "apply_patch", R"({"path":"a.py"})"), fco("y", "done")};
  const std::vector<ConstEntry> responses_entries = plan(std::as_const(responses));
  ASSERT_EQ(responses_entries.size(), 1u);
  // The key names the field that holds the text, "output" in this shape and "content" in the chat
  // one, so a caller can replace it without knowing the shape.
  EXPECT_EQ(responses_entries[0].key, "output");
  EXPECT_EQ(responses_entries[0].reason, "stale");

  // A Gemini conversation has none of these shapes.
  const Json contents = Json::array({Json::object({{"role", "user"}, {"parts", Json::array({})}})});
  EXPECT_TRUE(plan(contents.as_array()).empty());
}

TEST(ReadLifecyclePlan, TextPartsOfOneResultAreEntriesOfTheirOwn) {
  JsonArray m{user("go")};
  m.push_back(calls({use("a", "Read", path_args("a.py"))}));
  m.push_back(results({Json::object(
      {{"type", "tool_result"},
       {"tool_use_id", "a"},
       {"content", Json::array({Json::object({{"type", "text"}, {"text", "part one"}}),
                                Json::object({{"type", "image"}, {"source", Json::object()}}),
                                Json::object({{"type", "text"}, {"text", "part two"}})})}})}));
  // One later whole read makes both text parts of message 2 obsolete. The image between them
  // yields no entry, and the parts get separate handles because their texts differ.
  step(m, "b", "Read", path_args("a.py"), "v2");
  const std::vector<ConstEntry> entries = plan(std::as_const(m));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].key, "text");
  EXPECT_EQ(entries[0].original, "part one");
  EXPECT_EQ(entries[1].original, "part two");
  EXPECT_NE(entries[0].handle, entries[1].handle);
}

TEST(ReadLifecyclePlan, ShapesItCannotReadFailAsInvalidInput) {
  const auto fails = [](JsonArray m) { EXPECT_THROW(plan(std::as_const(m)), core::InvalidValue); };
  {
    JsonArray m{user("go")};
    // The id is a list where a string is needed. No result follows, so the call alone is enough to
    // raise the error.
    m.push_back(calls({Json::object({{"type", "tool_use"}, {"id", Json::array({1})}, {"name", "Read"}})}));
    fails(m);
  }
  {
    JsonArray m{user("go"), Json::object({{"role", "tool"}, {"tool_call_id", Json::object()}, {"content", "x"}})};
    fails(m);
  }
  {
    JsonArray m{Json::object(
        {{"role", "user"}, {"content", Json::array({Json::object({{"type", "text"}, {"text", 5}})})}})};
    fails(m);
  }
  {
    JsonArray m{user("go"), Json::object({{"role", "assistant"},
                                          {"tool_calls", Json::array({Json::object({{"id", "1"}, {"function", "x"}})})}})};
    fails(m);
  }
  {
    // An original with a lone surrogate cannot be hashed as UTF-8.
    JsonArray m{user("go")};
    // These three bytes encode U+D800, half of a surrogate pair. The second read is needed too: it
    // makes the first one obsolete, so that its text has to be hashed for a handle.
    step(m, "a", "Read", path_args("a.py"), "bad \xED\xA0\x80 text");
    step(m, "b", "Read", path_args("a.py"), "v2");
    fails(m);
  }
}

TEST(ReadLifecycleMarker, NamesTheHandlePathReasonAndTool) {
  EXPECT_EQ(marker("0123456789ab", "src/a.py", "superseded"),
            "[pelmora:stale-read h=0123456789ab path=src/a.py reason=superseded] Pelmora elided an obsolete read of "
            "src/a.py \u2014 a later message reads this path again; use the newer read. Call pelmora_expand_code "
            "with handle 0123456789ab to recover the exact bytes.");
  // The path goes in as it is, without quotes or escapes, so a space in it stays a plain space.
  // The reason also selects the sentence after the dash: an edit here, a newer read above.
  EXPECT_EQ(marker("0123456789ab", "a b", "stale"),
            "[pelmora:stale-read h=0123456789ab path=a b reason=stale] Pelmora elided an obsolete read of a b \u2014 "
            "a later message edits this path; this snapshot is out of date. Call pelmora_expand_code with handle "
            "0123456789ab to recover the exact bytes.");
}

TEST(ReadLifecycleHelpers, ClassifyPathsAndArguments) {
  struct Name {
    Json name;
    std::optional<std::string_view> action;
  };
  // An edit word wins over a read word, as in ReadAndUpdate, and case does not matter, as in
  // CREATE. A name that is not a string gives no action instead of an error.
  for (const Name& n : std::vector<Name>{{Json("Read"), "read"},
                                         {Json("read_file"), "read"},
                                         {Json("MultiEdit"), "edit"},
                                         {Json("apply_patch"), "edit"},
                                         {Json("ReadAndUpdate"), "edit"},
                                         {Json("CREATE"), "edit"},
                                         {Json("Glob"), std::nullopt},
                                         {Json(7), std::nullopt}}) {
    EXPECT_EQ(classify(n.name), n.action) << core::dumps(n.name);
  }
  // An empty value counts as absent, so "path" is passed over, and "file" is then taken ahead of
  // "file_path".
  EXPECT_EQ(path_of(Json::object({{"path", ""}, {"file", "b"}, {"file_path", "c"}})), "b");
  EXPECT_EQ(path_of(Json::object({{"filePath", "d"}, {"file_path", "c"}})), "c");
  EXPECT_EQ(path_of(Json::array({"a.py"})), std::nullopt);
  // A repeated key keeps its last value. Text that does not parse, or a value that is not a
  // string, becomes an empty object, while a valid list comes back as a list, for which path_of
  // finds no path.
  EXPECT_EQ(loads(Json(R"({"a":1,"a":2})")), Json::object({{"a", 2}}));
  EXPECT_EQ(loads(Json("not json")), Json::object());
  EXPECT_EQ(loads(Json(5)), Json::object());
  EXPECT_EQ(loads(Json("[1]")), Json::array({1}));
}

}  // namespace
}  // namespace brindlecoast::service::read_lifecycle
