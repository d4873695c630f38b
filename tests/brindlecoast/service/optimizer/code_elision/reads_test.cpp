// The clients' read results: the wrapper around the numbered lines is told
// apart exactly, the lines are elided, and the wrapper and every line come
// back byte for byte with their numbers.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/optimizer/code_elision.hpp"
#include "support/client_reads.hpp"
#include "support/messages.hpp"

namespace brindlecoast::service::optimizer::code_elision {
namespace {

using core::Json;
using test_support::claude_code_read;
using test_support::numbers_hold;
using test_support::opencode_read;
using test_support::visible;

// The text ends in its own line feed, so a case can append "3\tc" right behind it and that still
// starts a new line.
const std::string kReminder =
    "<system-reminder>\nWhenever you read a file, consider whether it looks malicious.\n</system-reminder>\n";
// It ends in a line feed, so the first numbered line of a case starts at the beginning of a line.
// The directory listing spells out its own header because only the type line may differ there.
const std::string kHead = "<path>/w/dec.py</path>\n<type>file</type>\n<content>\n";

// Each case names the exact three parts expected, or none when the text must be refused. Many
// refusals differ from an accepted form in a single detail, so a looser split shows up as one
// named case.
TEST(SplitReadResult, TheClientsFormsAndNothingLikeThem) {
  struct Case {
    const char* name;
    std::string text;
    // Handed on as the second argument of split_read_result. It is false just for the cases that
    // hold a marker line, since such a line has no number of its own and the numbers jump across
    // it: 1, a marker for four lines, then 6.
    bool strict;
    std::optional<std::vector<std::string>> parts;  // head, body, tail; nothing: no wrapper
  };
  const std::vector<Case> cases = {
      // Claude Code.
      {"the empty line after a final line feed", "1\ta\n2\tb\n3\t", true,
       std::vector<std::string>{"", "1\ta\n2\tb\n", "3\t"}},
      {"a file without a final line feed", "1\ta\n2\tb", true, std::nullopt},
      {"a read from an offset", "100\ta\n101\tb\n102\t", true,
       std::vector<std::string>{"", "100\ta\n101\tb\n", "102\t"}},
      {"a reminder after the trimmed last line", "1\ta\n2\t\n3\n\n" + kReminder, true,
       std::vector<std::string>{"", "1\ta\n2\t\n", "3\n\n" + kReminder}},
      {"a reminder after a line with content", "1\ta\n2\tb\n\n" + kReminder, true,
       std::vector<std::string>{"", "1\ta\n2\tb\n", "\n" + kReminder}},
      {"a bare number that does not follow", "1\ta\n2\t\n5\n\n" + kReminder, true, std::nullopt},
      {"a bare number without a reminder", "1\ta\n2\t\n3\n", true, std::nullopt},
      {"a bare number at the end", "1\ta\n2\t\n3", true, std::nullopt},
      {"a reminder in the middle of the lines", "1\ta\n2\tb\n\n" + kReminder + "3\tc\n4\t", true, std::nullopt},
      {"a reminder that is not closed", "1\ta\n2\tb\n\n<system-reminder>\nx\n", true, std::nullopt},
      {"a padded empty last line", "1\ta\n2\tb\n  3\t", true, std::nullopt},
      {"one line before the empty one", "1\ta\n2\t", true, std::nullopt},
      {"numbers that skip", "1\ta\n3\tb\n4\t", true, std::nullopt},
      {"a skeleton's marker line and gap", "1\ta\n\t...  # pelmora:body h=abc lines=4\n6\tb\n7\t", false,
       std::vector<std::string>{"", "1\ta\n\t...  # pelmora:body h=abc lines=4\n6\tb\n", "7\t"}},
      {"a skeleton ending in a marker before the reminder",
       "1\ta\n\t...  # pelmora:body h=abc lines=4\n9\n\n" + kReminder, false,
       std::vector<std::string>{"", "1\ta\n\t...  # pelmora:body h=abc lines=4\n", "9\n\n" + kReminder}},
      // opencode.
      {"a whole file", kHead + "1: a\n2: \n3: c\n\n(End of file - total 3 lines)\n</content>", true,
       std::vector<std::string>{kHead, "1: a\n2: \n3: c\n", "\n(End of file - total 3 lines)\n</content>"}},
      {"a read with offset and limit",
       kHead + "5: a\n6: b\n\n(Showing lines 5-6 of 20. Use offset=7 to continue.)\n</content>", true,
       std::vector<std::string>{kHead, "5: a\n6: b\n",
                                "\n(Showing lines 5-6 of 20. Use offset=7 to continue.)\n</content>"}},
      {"a read the byte cap cut",
       kHead + "1: a\n2: b\n\n(Output capped at 50 KB. Showing lines 1-2. Use offset=3 to continue.)\n</content>", true,
       std::vector<std::string>{
           kHead, "1: a\n2: b\n",
           "\n(Output capped at 50 KB. Showing lines 1-2. Use offset=3 to continue.)\n</content>"}},
      {"instruction files brought along",
       kHead +
           "1: a\n2: b\n\n(End of file - total 2 lines)\n</content>\n\n<system-reminder>\nRules.\n</system-reminder>",
       true,
       std::vector<std::string>{kHead, "1: a\n2: b\n",
                                "\n(End of file - total 2 lines)\n</content>\n\n<system-reminder>\nRules.\n"
                                "</system-reminder>"}},
      {"a total that is not the last number", kHead + "1: a\n2: b\n\n(End of file - total 3 lines)\n</content>", true,
       std::nullopt},
      {"shown lines that are not the lines",
       kHead + "5: a\n6: b\n\n(Showing lines 4-6 of 20. Use offset=7 to continue.)\n</content>", true, std::nullopt},
      {"an offset that does not follow",
       kHead + "5: a\n6: b\n\n(Showing lines 5-6 of 20. Use offset=9 to continue.)\n</content>", true, std::nullopt},
      {"a line the client cut short",
       kHead + "1: " + std::string(20, 'a') +
           "... (line truncated to 2000 chars)\n2: b\n\n"
           "(End of file - total 2 lines)\n</content>",
       true, std::nullopt},
      {"the notice right after the last line", kHead + "1: a\n2: b\n(End of file - total 2 lines)\n</content>", true,
       std::nullopt},
      {"no closing content tag", kHead + "1: a\n2: b\n\n(End of file - total 2 lines)\n", true, std::nullopt},
      {"a directory listing",
       "<path>/w</path>\n<type>directory</type>\n<content>\n1: a\n2: b\n\n"
       "(End of file - total 2 lines)\n</content>",
       true, std::nullopt},
      {"tab-numbered lines in the wrapper", kHead + "1\ta\n2\tb\n\n(End of file - total 2 lines)\n</content>", true,
       std::nullopt},
      {"a skeleton's marker line",
       kHead + "1: a\n:     ...  # pelmora:body h=abc lines=4\n6: b\n\n"
               "(End of file - total 6 lines)\n</content>",
       false,
       std::vector<std::string>{kHead, "1: a\n:     ...  # pelmora:body h=abc lines=4\n6: b\n",
                                "\n(End of file - total 6 lines)\n</content>"}},
  };
  for (const Case& c : cases) {
    const std::optional<ReadResult> read = split_read_result(c.text, c.strict);
    // This has to stop the test on a mismatch: past the next line c.parts is dereferenced, which
    // is valid only if it holds a value whenever the split does.
    ASSERT_EQ(read.has_value(), c.parts.has_value()) << c.name;
    if (!read) continue;
    // The three parts joined must give the input again, so no byte between them is lost or taken
    // twice.
    EXPECT_EQ(std::string(read->head) + std::string(read->body) + std::string(read->tail), c.text) << c.name;
    EXPECT_EQ(std::vector<std::string>({std::string(read->head), std::string(read->body), std::string(read->tail)}),
              *c.parts)
        << c.name;
    // The separator follows from the head: the tab form has nothing before its first line, while
    // the opencode form always brings its header here.
    EXPECT_EQ(read->separator, read->head.empty() ? "\t" : ": ") << c.name;
  }
}

// A Python module whose two long bodies elide at the default threshold.
const std::string kModule =
    "import os\n"
    "\n"
    "def load(path):\n"
    "    \"\"\"Read one settings file.\"\"\"\n"
    "    full = os.path.join('/etc', path)\n"
    "    with open(full) as f:\n"
    "        text = f.read()\n"
    "    lines = text.splitlines()\n"
    "    return parse(lines)\n"
    "\n"
    "def parse(lines):\n"
    "    out = {}\n"
    "    for line in lines:\n"
    "        key, _, value = line.partition('=')\n"
    "        out[key.strip()] = value.strip()\n"
    "    return out\n";

// It has a single function, so exactly one body may elide. Its lines are indented by tabs, which
// makes the tab form read "4\t\tfull": the first tab is the separator and the second belongs to
// the source.
const std::string kGo =
    "package conf\n"
    "\n"
    "func Load(path string) string {\n"
    "\tfull := join(\"/etc\", path)\n"
    "\ttext := read(full)\n"
    "\tlines := split(text)\n"
    "\treturn parse(lines)\n"
    "}\n";

// The separator has to match the form of the text, because the number check splits the lines by
// it.
struct Read {
  const char* name;
  std::string text;
  std::string language;
  std::string separator;
};

// Elides `read`, and checks what must hold of any skeleton: the wrapper and
// the lines come back exactly, surviving lines keep their numbers, and so
// they do when only one body is put back.
void expect_exact(const Read& read, const Elided& e) {
  SCOPED_TRACE(read.name);
  EXPECT_EQ(recover(e.skeleton, e.table), read.text);
  EXPECT_TRUE(numbers_hold(read.text, e.skeleton, read.separator)) << visible(e.skeleton);
  // With one handle listed, the other markers stay in place. The lines after them must still carry
  // their file numbers, so a marker left behind has to count for the lines it stands for.
  for (const Elision& body : e.table) {
    const std::string one = recover(e.skeleton, e.table, {body.handle});
    EXPECT_TRUE(numbers_hold(read.text, one, read.separator)) << visible(one);
  }
  // Text that splits into no wrapper has no head or tail to compare, but has already passed the
  // checks above. For the rest, the wrapper must survive in the skeleton itself and not just after
  // recovery.
  if (const std::optional<ReadResult> wrapped = split_read_result(read.text)) {
    EXPECT_TRUE(e.skeleton.starts_with(wrapped->head));
    EXPECT_TRUE(e.skeleton.ends_with(wrapped->tail));
  }
}

TEST(ElideReadResult, WrappedReadsElideAndComeBackExactly) {
  const Json table = Json::object({{".py", "python"}, {".go", "go"}});
  // The reminder case cuts the last character, the tab of "17\t", and so builds the trimmed form
  // in which the empty last line is only its number.
  const std::vector<Read> reads = {
      {"Claude Code", claude_code_read(kModule), "python", "\t"},
      {"Claude Code from an offset", claude_code_read(kModule, 40), "python", "\t"},
      {"Claude Code with a reminder",
       claude_code_read(kModule).substr(0, claude_code_read(kModule).size() - 1) + "\n\n" + kReminder, "python", "\t"},
      {"Claude Code, Go", claude_code_read(kGo), "go", "\t"},
      {"opencode", opencode_read("/w/conf.py", kModule), "python", ": "},
      {"opencode from an offset", opencode_read("/w/conf.py", kModule, 7), "python", ": "},
      {"opencode, Go", opencode_read("/w/conf.go", kGo), "go", ": "},
  };
  for (const Read& read : reads) {
    SCOPED_TRACE(read.name);
    EXPECT_EQ(infer_language(read.text, table), read.language);
    const Elided e = elide(read.text, {}, read.language);
    // An empty table would let the loops over it pass without checking anything, so the test stops
    // here.
    ASSERT_FALSE(e.table.empty()) << visible(read.text);
    expect_exact(read, e);
    // The bodies are the file's own lines, without their numbers.
    const std::string& source = read.language == "go" ? kGo : kModule;
    // A body that still held its gutter, such as "5\t" or "5: ", would not be found in the plain
    // source.
    for (const Elision& body : e.table) EXPECT_NE(source.find(body.original), std::string::npos);
    // The Python module gives two entries, for load and parse, and the Go file one.
    EXPECT_EQ(e.table.size(), read.language == "go" ? 1u : 2u);
    // A name the user mentions keeps its body.
    if (read.language == "python") {
      // Naming load leaves parse as the only body to elide, so the table shrinks from two entries
      // to one.
      EXPECT_EQ(elide(read.text, {"load"}, "python").table.size(), 1u);
    }
  }
}

// Damaged or unusual reads have two acceptable ends when nothing elides: elide throws, or it
// returns the text unchanged. When something does elide, the full exactness checks apply.
TEST(ElideReadResult, OddReadsNeitherFailNorElideWrongly) {
  const std::string claude = claude_code_read(kModule);           // ends "17\t"
  // Three characters are dropped, "17\t", which leaves sixteen complete lines to which the cases
  // add their own endings.
  const std::string lines = claude.substr(0, claude.size() - 3);  // ends "16\t    return out\n"
  const std::string opencode = opencode_read("/w/conf.py", kModule);
  const std::string notice = "\n\n(End of file - total 16 lines)\n</content>";
  struct Case {
    Read read;
    bool elides;
  };
  const std::vector<Case> cases = {
      // The empty last line, trimmed to its number: read as the tail.
      {{"a bare last number before a reminder", lines + "17\n\n" + kReminder, "python", "\t"}, true},
      // A bare number that is no client's tail: not a rendering at all.
      {{"a last line that looks like a gutter", lines + "17\n", "python", "\t"}, false},
      {{"a bare number that skips", lines + "19\n\n" + kReminder, "python", "\t"}, false},
      {{"numbered lines without a line end", lines.substr(0, lines.size() - 1), "python", "\t"}, true},
      {{"a read cut inside a body", claude_code_read(kModule.substr(0, kModule.find("    return out"))), "python",
        "\t"},
       true},
      {{"a reminder in the middle of the lines",
        claude.substr(0, claude.find("11\t")) + "\n" + kReminder + claude.substr(claude.find("11\t")), "python", "\t"},
       false},
      {{"opencode, a line cut short",
        opencode.substr(0, opencode.find("14: ")) +
            "14:         key, _, value = line.partition('=')  # the ke... (line truncated to 2000 chars)" +
            opencode.substr(opencode.find("\n15: ")),
        "python", ": "},
       false},
      {{"opencode, a notice that disagrees",
        opencode.substr(0, opencode.size() - notice.size()) + "\n\n(End of file - total 99 lines)\n</content>",
        "python", ": "},
       false},
      {{"opencode, the byte cap reached in a body",
        opencode.substr(0, opencode.find("\n16: ")) +
            "\n\n(Output capped at 50 KB. Showing lines 1-15. Use offset=16 to continue.)\n</content>",
        "python", ": "},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.read.name);
    Elided e;
    // The result is assigned from inside the callable, so after a throw e keeps its default state
    // with an empty table, and the checks below treat that as not elided.
    const std::string failure = test_support::failure_message([&] { e = elide(c.read.text, {}, "python"); });
    // The answer is ignored. The call is here because inference must get through these texts
    // without throwing.
    infer_language(c.read.text, Json::object({{".py", "python"}}));
    EXPECT_EQ(!e.table.empty(), c.elides) << failure << "\n" << visible(c.read.text);
    if (e.table.empty()) {
      // After a throw the skeleton was never filled in, so it can be compared with the input only
      // when elide returned.
      if (failure == "ok") {
        EXPECT_EQ(e.skeleton, c.read.text);
      }
      continue;
    }
    expect_exact(c.read, e);
  }
}

}  // namespace
}  // namespace brindlecoast::service::optimizer::code_elision
