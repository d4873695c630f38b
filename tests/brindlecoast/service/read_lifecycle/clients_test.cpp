// Obsolete reads in the shapes the real coding agents send: Claude Code
// (Read/Edit/Bash, a reminder block in user turns, an environment system
// message), Codex (exec_command shell reads, apply_patch freeform edits, an
// environment_context turn) and opencode (read/edit/write with filePath).
// The shapes are cut down from captured requests.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/patterns.hpp"
#include "brindlecoast/service/read_lifecycle.hpp"
#include "support/messages.hpp"

namespace brindlecoast::service::read_lifecycle {
namespace {

using core::Json;
using core::JsonArray;
using core::JsonObject;
using test_support::numbered;

// The text holds words such as "previous", "diff" and "history" on purpose of the tests: the same
// kind of words in a real prompt makes the planner keep old reads. If an edit to this string
// dropped them, the reminder checks below would pass without proving that reminder text is told
// apart from the prompt.
constexpr const char* kReminder =
    "<system-reminder>\nAttribution for git commits and pull requests you create from here on (this replaces "
    "Claude Code's own earlier attribution guidance, such as a previous copy of this reminder; show the diff of "
    "history only when asked):\n- End git commit messages with:\nCo-Authored-By: Claude <noreply@anthropic.com>\n"
    "</system-reminder>\n";

// The type is a parameter because the clients differ: "text" in the Messages shape, "input_text"
// in the Codex items.
Json text_part(const char* type, const std::string& text) {
  return Json::object({{"type", Json(type)}, {"text", Json(text)}});
}
// The content is an array even for a single part, so a test can append another part to a finished
// turn, as the reminder test does.
Json user_parts(std::vector<Json> parts) {
  return Json::object({{"role", "user"}, {"content", Json(JsonArray(std::move(parts)))}});
}

// An Anthropic Messages tool call and its result, as two messages.
void anthropic_call(JsonArray& m, const std::string& id, const char* tool, Json input, const std::string& result) {
  // The assistant's call goes in first and the user turn with its result second, both under the
  // same id. After this function m.back() is therefore the result turn, which one test extends.
  m.push_back(Json::object(
      {{"role", "assistant"},
       {"content", Json::array({Json::object(
                       {{"type", "tool_use"}, {"id", Json(id)}, {"name", tool}, {"input", std::move(input)}})})}}));
  m.push_back(
      user_parts({Json::object({{"type", "tool_result"}, {"tool_use_id", Json(id)}, {"content", Json(result)}})}));
}

// One client's way of writing a conversation. `read` takes the path as the
// client's model would write it; `text` is the file's text.
class Client {
 public:
  virtual ~Client() = default;
  // Also used as a key: spelled() and the first test compare it to choose the path form and the
  // output header, so a changed string changes those branches without a compile error.
  virtual std::string name() const = 0;
  // Absolute and without a trailing slash, since spelled() puts its own slash between folder and
  // name.
  virtual std::string directory() const = 0;
  // The first user turn, with whatever the client adds to it.
  virtual void open(JsonArray& m, const std::string& prompt) = 0;
  // A later user turn.
  virtual void ask(JsonArray& m, const std::string& prompt) = 0;
  // Appends a call together with a successful result. The recorded result must match what the
  // tests rebuild later, from shown() alone or, for Codex, from shown() wrapped in output().
  virtual void read(JsonArray& m, const std::string& path, const std::string& text) = 0;
  // Appends a change that the result reports as successful; a failed change is a case of its own,
  // built by hand in the Codex scenarios.
  virtual void edit(JsonArray& m, const std::string& path) = 0;
  // A read whose path argument is missing (nullptr) or empty.
  virtual void pathless_read(JsonArray& m, const char* path) = 0;
  // The file as the read result shows it.
  virtual std::string shown(const std::string& /*path*/, const std::string& text) const { return text; }

 protected:
  // Increments before use, so the first id of a client is "call_1". The counter belongs to the
  // object: one conversation must be written by one client object, or two calls could share an id
  // and their results could not be told apart.
  std::string next_id() { return "call_" + std::to_string(++ids_); }

 private:
  int ids_ = 0;
};

class ClaudeCode : public Client {
 public:
  std::string name() const override { return "claude code"; }
  std::string directory() const override { return "/home/dev/cc"; }
  void open(JsonArray& m, const std::string& prompt) override {
    // The reminder stands before the prompt here but after it in ask(), so the person's words have
    // to be found at either position within a turn.
    m.push_back(user_parts({text_part("text", kReminder), text_part("text", prompt)}));
    // This system message follows the user turn, so the prompt is not the last message before the
    // first tool call. Its folder repeats directory() and the two must stay equal.
    m.push_back(
        Json::object({{"role", "system"},
                      {"content",
                       "# Environment\nYou have been invoked in the following environment: \n - Primary working "
                       "directory: /home/dev/cc\n - Is a git repository: false\n - Platform: linux\n"}}));
  }
  void ask(JsonArray& m, const std::string& prompt) override {
    m.push_back(user_parts({text_part("text", prompt), text_part("text", kReminder)}));
  }
  void read(JsonArray& m, const std::string& path, const std::string& text) override {
    call(m, "Read", Json::object({{"file_path", Json(path)}}), shown(path, text));
  }
  void edit(JsonArray& m, const std::string& path) override {
    call(m, "Edit",
         Json::object({{"replace_all", false},
                       {"file_path", Json(path)},
                       {"old_string", "NaN = float('nan')"},
                       {"new_string", "NaN = float(\"nan\")"}}),
         "The file " + path +
             " has been updated successfully. (file state is current in your context \u2014 no "
             "need to Read it back)");
  }
  void pathless_read(JsonArray& m, const char* path) override {
    // A null path gives an input without the file_path key, an empty one gives the key with "" as
    // its value. The result looks like an ordinary read, so only the input shows that no file is
    // named.
    call(m, "Read", path ? Json::object({{"file_path", Json(path)}}) : Json::object(), "1\tx\n");
  }
  // The path plays no part in this client's result, so an expected text built with "dec.py" also
  // fits a read made by absolute path.
  std::string shown(const std::string&, const std::string& text) const override { return numbered(text, "\t"); }
  // A shell call and its output, for the Bash reads.
  void bash(JsonArray& m, const std::string& command, const std::string& output) {
    // The output is recorded as given, without the line numbers that shown() adds, so expected
    // originals for shell reads are the bare version text.
    call(m, "Bash", Json::object({{"command", Json(command)}, {"description", "Show the file"}}), output);
  }

 private:
  void call(JsonArray& m, const char* tool, Json input, const std::string& result) {
    anthropic_call(m, next_id(), tool, std::move(input), result);
  }
};

// Calls and outputs are separate top-level items joined by call_id, not parts inside messages. The
// helpers output(), exec() and patch() are public because the shell scenarios use them to build
// results that read() and edit() cannot express.
class Codex : public Client {
 public:
  std::string name() const override { return "codex"; }
  std::string directory() const override { return "/home/dev/cx"; }
  void open(JsonArray& m, const std::string& prompt) override {
    m.push_back(Json::object({{"type", "message"},
                              {"role", "developer"},
                              {"content", Json::array({text_part("input_text", "You are Codex, a coding agent.")})}}));
    // The environment turn has the user role too and comes before the prompt, so the first user
    // item is not what the person asked.
    m.push_back(environment());
    ask(m, prompt);
  }
  void ask(JsonArray& m, const std::string& prompt) override {
    m.push_back(Json::object(
        {{"type", "message"}, {"role", "user"}, {"content", Json::array({text_part("input_text", prompt)})}}));
  }
  void read(JsonArray& m, const std::string& path, const std::string& text) override {
    // The path goes into the command unquoted, so it must be a plain name without spaces or shell
    // characters; otherwise the command would no longer count as a read of one file. shown() stays
    // the bare text here, and the header exists only in the recorded output.
    exec(m, "cat " + path, output(0, text));
  }
  void edit(JsonArray& m, const std::string& path) override {
    // The patch header is what names the file, and "Exit code: 0" in the result is what marks the
    // change as done; the failed patch scenario differs in its exit code and message.
    patch(m,
          "*** Begin Patch\n*** Update File: " + path +
              "\n@@\n-NaN = float('nan')\n+NaN = float(\"nan\")\n*** End Patch\n",
          "Exit code: 0\nWall time: 0 seconds\nOutput:\nSuccess. Updated the following files:\nM " + path + "\n");
  }
  void pathless_read(JsonArray& m, const char* path) override {
    const std::string id = next_id();
    // The argument stands for the whole command, not for a file: null gives "{}" without a cmd
    // key, and "" gives a cmd that is empty.
    m.push_back(Json::object({{"type", "function_call"},
                              {"name", "exec_command"},
                              {"arguments", path ? core::dumps(Json::object({{"cmd", Json(path)}})) : "{}"},
                              {"call_id", Json(id)}}));
    m.push_back(Json::object({{"type", "function_call_output"}, {"call_id", Json(id)}, {"output", output(0, "x\n")}}));
  }

  Json environment() const {
    // The cwd written here must stay equal to directory().
    return user_parts({text_part("input_text",
                                 "<environment_context>\n  <cwd>/home/dev/cx</cwd>\n  <shell>bash</shell>\n  "
                                 "<current_date>2026-12-19</current_date>\n</environment_context>")});
  }
  static std::string output(int code, const std::string& text) {
    // All header fields but the exit code are fixed, so output(0, version(1)) called again for an
    // expectation gives exactly the recorded text. The file's text starts right after the
    // "Output:" line.
    return "Chunk ID: 065a7e\nWall time: 0.0000 seconds\nProcess exited with code " + std::to_string(code) +
           "\nOriginal token count: 3119\nOutput:\n" + text;
  }
  // Extra arguments sit beside cmd in the same object. With {"workdir": "/home/dev/cx/sub"} the
  // call carries both the command and the folder it ran in; by default it carries cmd alone.
  void exec(JsonArray& m, const std::string& command, const std::string& result, Json extra = Json::object()) {
    // Taken once and kept, because the call and its output must carry the same id; a second
    // next_id() would leave the output without its call.
    const std::string id = next_id();
    JsonObject arguments{{"cmd", Json(command)}};
    for (const auto& [key, value] : extra.as_object()) arguments.set(key, value);
    m.push_back(Json::object({{"type", "function_call"},
                              {"status", "completed"},
                              {"name", "exec_command"},
                              {"arguments", core::dumps(Json(std::move(arguments)))},
                              {"call_id", Json(id)}}));
    m.push_back(Json::object({{"type", "function_call_output"}, {"call_id", Json(id)}, {"output", Json(result)}}));
  }
  void patch(JsonArray& m, const std::string& input, const std::string& result) {
    const std::string id = next_id();
    // A freeform call: input is the raw patch text rather than JSON, and the item types differ
    // from those of exec(), so the planner must find the paths in the patch headers.
    m.push_back(Json::object({{"type", "custom_tool_call"},
                              {"status", "completed"},
                              {"call_id", Json(id)},
                              {"name", "apply_patch"},
                              {"input", Json(input)}}));
    m.push_back(Json::object({{"type", "custom_tool_call_output"}, {"call_id", Json(id)}, {"output", Json(result)}}));
  }
};

class Opencode : public Client {
 public:
  std::string name() const override { return "opencode"; }
  std::string directory() const override { return "/home/dev/oc"; }
  void open(JsonArray& m, const std::string& prompt) override { ask(m, prompt); }
  void ask(JsonArray& m, const std::string& prompt) override {
    // The prompt is wrapped in double quotes, so the person's words do not start at the first
    // character of the part.
    m.push_back(user_parts({text_part("text", "\"" + prompt + "\"")}));
  }
  void read(JsonArray& m, const std::string& path, const std::string& text) override {
    call(m, "read", Json::object({{"filePath", Json(path)}}), shown(path, text));
  }
  void edit(JsonArray& m, const std::string& path) override {
    call(m, "edit",
         Json::object({{"filePath", Json(path)}, {"oldString", "NaN = float('nan')"}, {"newString", "NaN = 1"}}),
         "Edit applied successfully.");
  }
  void pathless_read(JsonArray& m, const char* path) override {
    // The result lacks the path, type and content wrapper that shown() gives, leaving nothing in
    // it that could name a file either.
    call(m, "read", path ? Json::object({{"filePath", Json(path)}}) : Json::object(), "x");
  }
  std::string shown(const std::string& path, const std::string& text) const override {
    // Counts newlines, so the total is right for text that ends in one, as version() does: its 13
    // lines give "total 13 lines".
    const auto lines = std::count(text.begin(), text.end(), '\n');
    // The folder is always put in front, so the path must be relative; an absolute one would be
    // doubled.
    return "<path>/home/dev/oc/" + path + "</path>\n<type>file</type>\n<content>\n" + numbered(text, ": ") +
           "\n(End of file - total " + std::to_string(lines) + " lines)\n</content>";
  }
  void write(JsonArray& m, const std::string& path) {
    // Replaces the whole file instead of a piece of it. It is not part of the Client interface, so
    // only a test holding an Opencode can call it.
    call(m, "write", Json::object({{"content", "x = 1\n"}, {"filePath", Json(path)}}), "Wrote file successfully.");
  }

 private:
  void call(JsonArray& m, const char* tool, Json input, const std::string& result) {
    // The prefix goes before the shared counter's id, as in "toolu_call_1"; ids stay unique within
    // the conversation because the counter still is.
    anthropic_call(m, "toolu_" + next_id(), tool, std::move(input), result);
  }
};

// Each call makes new objects with their id counters at zero.
std::vector<std::shared_ptr<Client>> clients() {
  return {std::make_shared<ClaudeCode>(), std::make_shared<Codex>(), std::make_shared<Opencode>()};
}

// Each read's text names its version, so entries are told apart by text.
std::string version(int n) {
  // The number is in the first line and in every return line: version(2) opens with its own number
  // and each of its six functions returns 2. Two versions thus never compare equal, while their
  // line counts are the same.
  std::string out = "\"\"\"version " + std::to_string(n) + "\"\"\"\n";
  for (int line = 0; line < 6; ++line)
    out += "def f" + std::to_string(line) + "():\n    return " + std::to_string(n) + "\n";
  return out;
}

// Holds the two parts of a planned entry that the tests compare: the text of the read it concerns
// and why that read is obsolete.
struct Found {
  std::string original;
  std::string reason;
  bool operator==(const Found&) const = default;
};
// GoogleTest finds this by argument lookup, so it must stay in the same namespace as Found. The
// text is cut at 40 characters, which for Codex and opencode results ends within the header, so
// there a printed failure does not show the version.
void PrintTo(const Found& f, std::ostream* os) { *os << "(" << f.original.substr(0, 40) << ", " << f.reason << ")"; }

// Keeps the planner's order, so expectations list entries in order too. Without a directory, paths
// are compared as they are written.
std::vector<Found> found(const JsonArray& m, const std::optional<std::string>& directory = std::nullopt) {
  std::vector<Found> out;
  for (const ConstEntry& entry : plan(m, 0, directory)) out.push_back({entry.original, entry.reason});
  return out;
}

// What the client's first path spelling is: Claude Code reads by absolute
// path, the others by the name relative to their folder.
std::string spelled(const Client& client, const std::string& name) {
  // For "dec.py" this gives "/home/dev/cc/dec.py" with Claude Code and "dec.py" with the others.
  // Reads and edits in the scenarios both go through here, so their spellings agree although no
  // folder is passed to the planner.
  return client.name() == "claude code" ? client.directory() + "/" + name : name;
}

// Runs every scenario through every client, so one list of steps and one list of expected versions
// must hold for all three shapes. Only the wrapping of the expected text differs.
TEST(ReadLifecycleClients, ObsoleteReadsInEachClientsShape) {
  enum class Op { Open, Ask, Read, Edit, NoPath, EmptyPath };
  struct Step {
    Op op;
    std::string text;  // the prompt, or the file's name
    int version = 0;   // for a read: the version of the text it shows
  };
  struct Scenario {
    const char* name;
    std::vector<Step> steps;
    // Expected entries by the version of the read's text.
    std::vector<std::pair<int, const char*>> expected;
  };
  // A later read outranks an edit: read 1, edit, read 2 gives "superseded" for version 1, and only
  // without read 2 does it become "stale". Words about history count only in the latest ask, which
  // is why "previous version" at the end keeps version 1 while "show the diff" followed by "now
  // tidy it" does not.
  const std::vector<Scenario> scenarios = {
      {"read, edit, read: the first read is superseded",
       {{Op::Open, "work on dec.py"}, {Op::Read, "dec.py", 1}, {Op::Edit, "dec.py"}, {Op::Read, "dec.py", 2}},
       {{1, "superseded"}}},
      {"read then edit: stale",
       {{Op::Open, "work on dec.py"}, {Op::Read, "dec.py", 1}, {Op::Edit, "dec.py"}},
       {{1, "stale"}}},
      {"another file is not touched",
       {{Op::Open, "work on dec.py"}, {Op::Read, "dec.py", 1}, {Op::Edit, "enc.py"}, {Op::Read, "enc.py", 2}},
       {}},
      {"the person asks about the previous version",
       {{Op::Open, "work on dec.py"},
        {Op::Read, "dec.py", 1},
        {Op::Edit, "dec.py"},
        {Op::Read, "dec.py", 2},
        {Op::Ask, "compare with the previous version"}},
       {}},
      {"a history ask of an earlier turn no longer holds",
       {{Op::Open, "show the diff"}, {Op::Read, "dec.py", 1}, {Op::Read, "dec.py", 2}, {Op::Ask, "now tidy it"}},
       {{1, "superseded"}}},
      {"a read with a missing or an empty path touches nothing",
       {{Op::Open, "work on dec.py"}, {Op::Read, "dec.py", 1}, {Op::NoPath}, {Op::EmptyPath}, {Op::Edit, "other.py"}},
       {}},
  };
  for (const std::shared_ptr<Client>& client : clients()) {
    for (const Scenario& s : scenarios) {
      // The conversation starts empty for each scenario while the client object is shared, so ids
      // go on counting and do not restart at "call_1".
      JsonArray m;
      for (const Step& step : s.steps) {
        switch (step.op) {
          case Op::Open:
            client->open(m, step.text);
            break;
          case Op::Ask:
            client->ask(m, step.text);
            break;
          case Op::Read:
            client->read(m, spelled(*client, step.text), version(step.version));
            break;
          case Op::Edit:
            client->edit(m, spelled(*client, step.text));
            break;
          case Op::NoPath:
            client->pathless_read(m, nullptr);
            break;
          case Op::EmptyPath:
            client->pathless_read(m, "");
            break;
        }
      }
      std::vector<Found> expected;
      // Naming "dec.py" here works because every expected entry in these scenarios is a read of
      // that file. A scenario expecting another file's entry would need its name, since opencode's
      // text includes the path.
      for (const auto& [n, reason] : s.expected) expected.push_back({client->shown("dec.py", version(n)), reason});
      if (client->name() == "codex") {
        // Adds the header that Codex's read() recorded around the bare text from shown().
        for (Found& f : expected) f.original = Codex::output(0, f.original);
      }
      // Compares count, order, text and reason at once, so an empty expected list also proves that
      // nothing was planned.
      EXPECT_EQ(found(m), expected) << client->name() << ": " << s.name;
    }
  }
}

TEST(ReadLifecycleClients, AReminderWithHistoryWordsInATurnOfToolResults) {
  // Claude Code appends its reminder to later user turns, here one of tool
  // results only: the prompt before still counts.
  ClaudeCode client;
  JsonArray m;
  client.open(m, "work on dec.py");
  client.read(m, "/home/dev/cc/dec.py", version(1));
  client.read(m, "/home/dev/cc/dec.py", version(2));
  // The last message is the result turn of the second read, which now holds a tool result and a
  // text part. Were that text taken for the latest ask, its words about history would keep version
  // 1 and the list would be empty.
  m.back().as_object().at("content").as_array().push_back(text_part("text", kReminder));
  EXPECT_EQ(found(m), (std::vector<Found>{{client.shown("dec.py", version(1)), "superseded"}}));
}

TEST(ReadLifecycleClients, PathFormsMeetInTheStatedFolder) {
  struct Case {
    const char* name;
    std::string read_path;
    std::string edit_path;
    std::optional<std::string> directory;
    bool stale;
  };
  // With the folder "/home/dev/cc", "dec.py" and "./dec.py" both meet "/home/dev/cc/dec.py", and a
  // trailing slash on the folder makes no difference. "../dec.py" is expected not to meet
  // "/home/dev/dec.py", though a file system would lead both to one file.
  const std::vector<Case> cases = {
      {"absolute read, relative edit", "/home/dev/cc/dec.py", "dec.py", "/home/dev/cc", true},
      {"relative read, absolute edit", "dec.py", "/home/dev/cc/dec.py", "/home/dev/cc", true},
      {"a leading dot segment", "./dec.py", "/home/dev/cc/dec.py", "/home/dev/cc/", true},
      {"without a folder, paths compare as written", "/home/dev/cc/dec.py", "dec.py", std::nullopt, false},
      {"another folder", "/home/dev/other/dec.py", "dec.py", "/home/dev/cc", false},
      {"parent segments are not folded", "/home/dev/dec.py", "../dec.py", "/home/dev/cc", false},
  };
  for (const Case& c : cases) {
    ClaudeCode client;
    JsonArray m;
    client.open(m, "work on dec.py");
    client.read(m, c.read_path, version(1));
    client.edit(m, c.edit_path);
    // The conversation states its folder in the environment message, yet the case without a folder
    // expects no match: the planner uses the directory passed to it and does not look it up
    // itself.
    const std::vector<ConstEntry> entries = plan(std::as_const(m), 0, c.directory);
    // Must be an ASSERT, since the first entry is read below; a wrong count ends the test instead
    // of indexing an empty vector.
    ASSERT_EQ(entries.size(), c.stale ? 1u : 0u) << c.name;
    // The marker names the path as the read wrote it.
    if (c.stale) {
      EXPECT_EQ(entries[0].path, c.read_path) << c.name;
    }
  }
}

TEST(ReadLifecycleClients, TheStatedWorkingDirectory) {
  struct Case {
    const char* name;
    const char* body;
    std::optional<std::string> expected;
  };
  // The role alone does not decide: the environment context counts though it is a user item, while
  // the same tag amid a person's words does not. Two statements of "/w" give "/w", but "/a" and
  // "/b" give no folder at all rather than the first one found.
  const std::vector<Case> cases = {
      {"Claude Code's environment message",
       R"({"messages":[{"role":"user","content":"go"},{"role":"system","content":"# Environment\nYou have been invoked in the following environment: \n - Primary working directory: /home/dev/cc\n - Is a git repository: false"}]})",
       "/home/dev/cc"},
      {"Codex's environment context",
       R"({"input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"<environment_context>\n  <cwd>/home/dev/cx</cwd>\n  <shell>bash</shell>\n</environment_context>"}]}]})",
       "/home/dev/cx"},
      {"opencode's system prompt",
       R"({"system":[{"type":"text","text":"You are opencode.\nHere is some useful information about the environment you are running in:\n<env>\n  Working directory: /home/dev/oc\n  Workspace root folder: /\n</env>"}],"messages":[]})",
       "/home/dev/oc"},
      {"the same folder stated twice",
       R"({"system":"Working directory: /w","messages":[{"role":"system","content":"- Primary working directory: /w"}]})",
       "/w"},
      {"two folders: none",
       R"({"system":"Working directory: /a","messages":[{"role":"system","content":"Working directory: /b"}]})",
       std::nullopt},
      {"a relative folder does not count", R"({"system":"Working directory: work","messages":[]})", std::nullopt},
      {"the person's words do not state it",
       R"({"messages":[{"role":"user","content":"Working directory: /x <cwd>/y</cwd>"}]})", std::nullopt},
      {"nothing stated", R"({"messages":[]})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(working_directory(core::loads(c.body)), c.expected) << c.name;
}

TEST(ReadLifecycleClients, CodexShellReadsAndPatches) {
  struct Scenario {
    const char* name;
    // Shell reads in turn, the n-th printing version n; then `build`.
    std::vector<std::string> commands;
    std::vector<std::pair<int, const char*>> expected;
    // Does nothing by default, so scenarios made of plain commands can leave it out. Reads added
    // here continue the version numbers by hand.
    std::function<void(Codex&, JsonArray&)> build = [](Codex&, JsonArray&) {};
    // Whether the outputs carry exec_command's header.
    bool headed = true;
  };
  const std::vector<Scenario> scenarios = {
      {"a cat with a pipe is no read", {"cat dec.py", "cat dec.py | head -n 5"}, {}},
      {"sed ranges compare like range keys",
       {"sed -n '1,200p' dec.py", "sed -n '201,400p' dec.py", "sed -n '1,200p' dec.py"},
       {{1, "superseded"}}},
      {"head is the range from line one", {"head -n 200 dec.py", "sed -n 1,200p dec.py"}, {{1, "superseded"}}},
      {"a whole read covers a ranged one, not the other way round",
       {"tail -n 50 app.log", "nl -ba app.log", "tail -n +10 app.log"},
       {{1, "superseded"}}},
      {"the workdir names the folder",
       {},
       {{1, "superseded"}},
       [](Codex& c, JsonArray& m) {
         // The workdir makes this /home/dev/cx/sub/dec.py, the same file as "sub/dec.py" seen from
         // /home/dev/cx. The third command names /home/dev/cx/dec.py, another file, so version 2
         // is not superseded.
         c.exec(m, "cat dec.py", Codex::output(0, version(1)), Json::object({{"workdir", "/home/dev/cx/sub"}}));
         c.exec(m, "cat sub/dec.py", Codex::output(0, version(2)));
         c.exec(m, "cat dec.py", Codex::output(0, version(3)));
       }},
      {"apply_patch touching two files makes both reads stale",
       {"cat dec.py", "cat enc.py", "cat keep.py"},
       {{1, "stale"}, {2, "stale"}},
       [](Codex& c, JsonArray& m) {
         // One patch yields two entries, in the order of the reads. enc.py counts under its old
         // name although the patch moves it to encoder.py, and keep.py, which no header names,
         // stays untouched.
         c.patch(m,
                 "*** Begin Patch\n*** Update File: dec.py\n@@\n-a\n+b\n*** Update File: enc.py\n*** Move to: "
                 "encoder.py\n@@\n-c\n+d\n*** End Patch\n",
                 "Exit code: 0\nWall time: 0 seconds\nOutput:\nSuccess. Updated the following files:\nM dec.py\nM "
                 "encoder.py\n");
       }},
      {"a failed patch touches nothing",
       {"cat dec.py"},
       {},
       [](Codex& c, JsonArray& m) {
         // The patch itself is well formed and names the file that was read; only the result shows
         // that nothing changed.
         c.patch(m, "*** Begin Patch\n*** Update File: dec.py\n@@\n-a\n+b\n*** End Patch\n",
                 "Exit code: 1\nWall time: 0 seconds\nOutput:\napply_patch verification failed: Failed to find "
                 "expected lines in dec.py\n");
       }},
      {"a read that failed, is still running or was cut short touches nothing",
       {"cat dec.py"},
       {},
       [](Codex& c, JsonArray& m) {
         // Three results that do not show the full file: a nonzero exit code, a process still
         // running and so without an exit code, and exit code 0 with a truncation mark within the
         // text. None may supersede the complete read before them, and none is planned itself.
         c.exec(m, "cat dec.py", Codex::output(1, "cat: dec.py: Permission denied\n"));
         c.exec(m, "cat dec.py",
                "Chunk ID: 1\nWall time: 10.0 seconds\nProcess running with session ID 7\nOutput:\nfirst lines\n");
         c.exec(m, "cat dec.py", Codex::output(0, "head\n\u20264182 tokens truncated\u2026\ntail\n"));
       }},
      {"the shell tool with an argument list",
       {},
       {{1, "superseded"}},
       [](Codex&, JsonArray& m) {
         // Written without the client's helpers because the command is an argument list and the
         // output has no header, hence the false below. The ids "s1" and "s2" cannot clash with
         // the client's "call_" ids.
         for (int n : {1, 2}) {
           const Json id("s" + std::to_string(n));
           m.push_back(Json::object({{"type", "function_call"},
                                     {"name", "shell"},
                                     {"arguments", R"({"command":["bash","-lc","cat dec.py"],"workdir":"/home/dev/cx"})"},
                                     {"call_id", id}}));
           m.push_back(Json::object({{"type", "function_call_output"}, {"call_id", id}, {"output", Json(version(n))}}));
         }
       },
       false},
  };
  for (const Scenario& s : scenarios) {
    Codex client;
    JsonArray m;
    client.open(m, "look at the files");
    for (std::size_t i = 0; i < s.commands.size(); ++i) {
      // The index starts at zero and versions at one, so the first command prints version 1.
      client.exec(m, s.commands[i], Codex::output(0, version(static_cast<int>(i) + 1)));
    }
    // Runs after the plain commands, so that its patches and later reads find those reads already
    // in the conversation.
    s.build(client, m);
    std::vector<Found> expected;
    for (const auto& [n, reason] : s.expected) {
      expected.push_back({s.headed ? Codex::output(0, version(n)) : version(n), reason});
    }
    // The folder is passed so that relative names and those under a workdir can be resolved to the
    // same file.
    EXPECT_EQ(found(m, "/home/dev/cx"), expected) << s.name;
  }
}

TEST(ReadLifecycleClients, ClaudeCodeBashReadsOnlyByAbsolutePath) {
  // Its shell keeps the folder a "cd" moved to, so a relative name there is
  // no name of one file.
  ClaudeCode client;
  JsonArray m;
  client.open(m, "work on dec.py");
  client.bash(m, "cat dec.py", version(1));
  client.bash(m, "cd sub", "");
  client.bash(m, "cat dec.py", version(2));
  // An absolute name does identify one file, so this shell read and the Read call after it meet.
  // The expected text is version 3 without line numbers, as the shell printed it; versions 1 and 2
  // stay, although a folder is passed.
  client.bash(m, "cat /home/dev/cc/x.py", version(3));
  client.read(m, "/home/dev/cc/x.py", version(4));
  EXPECT_EQ(found(m, "/home/dev/cc"), (std::vector<Found>{{version(3), "superseded"}}));
}

TEST(ReadLifecycleClients, OpencodeWriteEdits) {
  Opencode client;
  JsonArray m;
  client.open(m, "work on dec.py");
  client.read(m, "dec.py", version(1));
  // A write that replaces the file makes an earlier read stale just as an edit does, with no later
  // read to supersede it.
  client.write(m, "dec.py");
  EXPECT_EQ(found(m), (std::vector<Found>{{client.shown("dec.py", version(1)), "stale"}}));
}

TEST(ReadLifecycleShellRead, PlainReadsOfOneFile) {
  struct Case {
    const char* command;
    std::optional<std::string> path;
    // The default is the empty range of a whole read. It is not looked at for commands that are
    // expected to be refused.
    const char* range = "{}";
  };
  // Line numbers start at one and include the end: "7p" is 7 to 7, and "40,$p" has no end_line.
  // "tail -n 2000" cannot know its first line, so it gets start -2000, while "tail -n +5" is
  // start_line 5. Pipes, redirections, expansions, several files, unclosed quotes and unlisted
  // options give no value, even where the command would print one file, as "cat -- dec.py" does.
  const std::vector<Case> cases = {
      {"cat dec.py", "dec.py"},
      {"  cat   'my file.py'  ", "my file.py"},
      {"cat \"src/dec.py\"", "src/dec.py"},
      {"cat /abs/päth.py", "/abs/päth.py"},
      {"nl -ba dec.py", "dec.py"},
      {"sed -n '1,200p' dec.py", "dec.py", R"({"start_line":1,"end_line":200})"},
      {"sed -n 7p dec.py", "dec.py", R"({"start_line":7,"end_line":7})"},
      {"sed -n '40,$p' dec.py", "dec.py", R"({"start_line":40})"},
      {"head -n 20 dec.py", "dec.py", R"({"start_line":1,"end_line":20})"},
      {"tail -n 2000 app.log", "app.log", R"({"start":-2000})"},
      {"tail -n +5 app.log", "app.log", R"({"start_line":5})"},
      {"cat dec.py | head", std::nullopt},
      {"cat dec.py > copy.py", std::nullopt},
      {"cat < dec.py", std::nullopt},
      {"cat dec.py; ls", std::nullopt},
      {"cd src && cat dec.py", std::nullopt},
      {"cat $(ls)", std::nullopt},
      {"cat `ls`", std::nullopt},
      {"cat \"$HOME/x\"", std::nullopt},
      {"cat $FILE", std::nullopt},
      {"cat *.py", std::nullopt},
      {"cat dec?.py", std::nullopt},
      {"cat [ab].py", std::nullopt},
      {"cat {a,b}.py", std::nullopt},
      {"cat ~/dec.py", std::nullopt},
      {"cat a.py b.py", std::nullopt},
      {"cat", std::nullopt},
      {"cat -n dec.py", std::nullopt},
      {"cat -- dec.py", std::nullopt},
      {"cat 'dec.py", std::nullopt},
      {"cat dec\\ py", std::nullopt},
      {"cat dec.py # note", std::nullopt},
      {"cat dec.py\nrm x", std::nullopt},
      {"nl dec.py", std::nullopt},
      {"sed -n '1,200p;300p' dec.py", std::nullopt},
      {"sed -i 's/a/b/' dec.py", std::nullopt},
      {"sed -n '0,5p' dec.py", std::nullopt},
      {"head -c 20 dec.py", std::nullopt},
      {"head -n 1234567890 dec.py", std::nullopt},
      {"tail -f app.log", std::nullopt},
      {"tail -n 5 a.log b.log", std::nullopt},
      {"FILE=x cat dec.py", std::nullopt},
      {"less dec.py", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<ShellRead> read = shell_read(c.command);
    // Ends the test on a mismatch, so that past the next line both optionals are known to hold a
    // value and can be dereferenced.
    ASSERT_EQ(read.has_value(), c.path.has_value()) << c.command;
    if (!read) continue;
    EXPECT_EQ(read->path, *c.path) << c.command;
    EXPECT_EQ(Json(read->range), core::loads(c.range)) << c.command;
  }
  // A plain cat of one name, refused only for its size: the command is 5004 characters long.
  EXPECT_FALSE(shell_read("cat " + std::string(5000, 'a')));
}

TEST(ReadLifecycleShellRead, PatchPaths) {
  struct Case {
    const char* name;
    std::string patch;
    std::vector<std::string> paths;
  };
  // Paths come in order of first appearance and once each: new.py is added and later updated but
  // listed once, and a move lists the old name, then the new. A leading "+" makes a line content
  // even if a header follows it, and without the "Begin Patch" line no path is taken.
  const std::vector<Case> cases = {
      {"update", "*** Begin Patch\n*** Update File: dec.py\n@@\n-a\n+b\n*** End Patch\n", {"dec.py"}},
      {"every kind once each",
       "*** Begin Patch\n*** Add File: new.py\n+x = 1\n*** Delete File: old.py\n*** Update File: a.py\n*** Move to: "
       "b.py\n@@\n-a\n+b\n*** Update File: new.py\n@@\n-x\n+y\n*** End Patch",
       {"new.py", "old.py", "a.py", "b.py"}},
      {"an added line that looks like a header is content",
       "*** Begin Patch\n*** Add File: n.py\n+*** Update File: other.py\n*** End Patch\n",
       {"n.py"}},
      {"carriage returns and indentation",
       "\n  *** Begin Patch\r\n *** Update File: dec.py \r\n*** End Patch\r\n",
       {"dec.py"}},
      {"not a patch", "*** Update File: dec.py\n", {}},
      {"JSON arguments are not a patch", R"({"path":"a.py"})", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(patch_paths(c.patch), c.paths) << c.name;
}

TEST(ReadLifecycleShellRead, ThePlannersPathKeysAreTheShippedTable) {
  // Goes from the table to the code: each key in the table's list, alone in an object, must be one
  // that path_of() accepts. A key added to the table but unknown to path_of() fails here, with the
  // key in the message.
  for (const Json& key : patterns::conservative().at("path_keys").as_array()) {
    EXPECT_EQ(path_of(Json::object({{key.as_string(), "x.py"}})), "x.py") << key.as_string();
  }
}

}  // namespace
}  // namespace brindlecoast::service::read_lifecycle
