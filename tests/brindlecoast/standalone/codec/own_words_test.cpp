// The person's own words: the blocks coding-agent clients add to user turns
// are taken out, and the newest user message with words of its own counts.

#include "brindlecoast/standalone/codec/own_words.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"

namespace brindlecoast::standalone::codec {
namespace {

using core::Json;

// As Claude Code 2.1 sends it, first block of the first user message.
constexpr const char* kReminder =
    "<system-reminder>\nAttribution for git commits and pull requests you create from here on (this replaces "
    "Claude Code's own earlier attribution guidance, such as a previous copy of this reminder):\n- End git commit "
    "messages with:\nCo-Authored-By: Claude <noreply@anthropic.com>\n</system-reminder>\n";

// Unlike the reminder, this block has no newline after its closing tag, so it also covers a block
// that ends with the text.
constexpr const char* kEnvironment =
    "<environment_context>\n  <cwd>/home/dev/cx</cwd>\n  <shell>bash</shell>\n  <current_date>2026-12-19</current_date>\n"
    "</environment_context>";

// A block counts only when its opening tag starts a line and its own closing tag follows. Whatever
// does not meet both conditions is kept unchanged, since it may be something the person typed.
TEST(OwnWords, TakesOutTheClientsBlocks) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // The newline after a closing tag goes with the block, while the one before the opening stays:
  // "fix it\n" plus a reminder gives "fix it\n", and a reminder plus "work on dec.py" gives just
  // the prompt. An unclosed opening is ordinary text, and the scan goes on behind it to find later
  // blocks.
  const std::vector<Case> cases = {
      {"plain words", "compare with the previous version", "compare with the previous version"},
      {"a reminder block alone", kReminder, ""},
      {"a reminder before the prompt", std::string(kReminder) + "work on dec.py", "work on dec.py"},
      {"a reminder after the prompt", "fix it\n" + std::string(kReminder), "fix it\n"},
      {"Codex's environment block", kEnvironment, ""},
      {"two blocks in a row", std::string(kReminder) + kReminder + "go", "go"},
      {"a block within a line is the person's", "I typed <system-reminder>diff</system-reminder> here",
       "I typed <system-reminder>diff</system-reminder> here"},
      {"an opening never closed stays", "<system-reminder>\nshow the diff", "<system-reminder>\nshow the diff"},
      {"an unclosed block does not hide a later closed one",
       "<system-reminder>\nkeep\n<environment_context>x</environment_context>\nend", "<system-reminder>\nkeep\nend"},
      {"a closing tag of another block does not close", "<system-reminder>\nx</environment_context>\ny",
       "<system-reminder>\nx</environment_context>\ny"},
  };
  for (const Case& c : cases) EXPECT_EQ(own_words(c.text), c.expected) << c.name;
}

TEST(OwnWords, ManyUnclosedOpeningsStayLinear) {
  // Every line opens a block and none closes: each line is looked at once.
  std::string text;
  // Makes 3.6 million characters. Searching the rest of the text again from each opening would
  // pass over some 360 billion, so a return to that shows as a test that hardly ends; no time is
  // asserted.
  for (int i = 0; i < 200'000; ++i) text += "<system-reminder>\n";
  EXPECT_EQ(own_words(text), text);
}

// The type is a parameter because clients label the same kind of text part either "text" or
// "input_text".
Json part(const char* type, const std::string& text) {
  return Json::object({{"type", Json(type)}, {"text", Json(text)}});
}
Json user_parts(std::vector<Json> parts) {
  return Json::object({{"role", "user"}, {"content", Json(core::JsonArray(std::move(parts)))}});
}
// Tool results travel in messages with the user role. The content holds readable words on purpose,
// so a reader that took them for the person's would fail the comparison.
Json tool_results() {
  return Json::object({{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "1\tprevious = diff(earlier)\n"}});
}

TEST(LatestOwnWords, TheNewestUserMessageWithWordsOfItsOwn) {
  struct Case {
    const char* name;
    core::JsonArray messages;
    std::string expected;
  };
  // The search runs from the newest message back and passes over those with another role or with
  // nothing left once blocks and tool results are out. Within a message the remaining texts are
  // joined by one space, and a part that was only a reminder adds none: reminder plus "work on
  // dec.py" gives the prompt without a leading space. Quotes around a prompt are kept, and an
  // empty conversation gives an empty text.
  const std::vector<Case> cases = {
      {"Claude Code's first turn",
       {user_parts({part("text", kReminder), part("text", "work on dec.py")})},
       "work on dec.py"},
      {"the environment system message is no user turn",
       {user_parts({part("text", kReminder), part("text", "work on dec.py")}),
        Json::object({{"role", "system"}, {"content", "# Environment\n - Primary working directory: /w"}})},
       "work on dec.py"},
      {"tool results with an appended reminder leave the prompt before",
       {user_parts({part("text", "show me the parser")}), user_parts({tool_results(), part("text", kReminder)})},
       "show me the parser"},
      {"Codex: an environment message, then the prompt",
       {user_parts({part("input_text", kEnvironment)}), user_parts({part("input_text", "work on dec.py")})},
       "work on dec.py"},
      {"Codex: an environment message after the prompt",
       {user_parts({part("input_text", "what changed since the previous run?")}),
        user_parts({part("input_text", kEnvironment)})},
       "what changed since the previous run?"},
      {"opencode's quoted prompt", {user_parts({part("text", "\"work on dec.py\"")})}, "\"work on dec.py\""},
      {"parts joined by one space",
       {user_parts({part("text", "original"), part("text", "version")})},
       "original version"},
      {"a string content", {Json::object({{"role", "user"}, {"content", "go on"}})}, "go on"},
      {"untyped parts of the contents shape",
       {Json::object({{"role", "user"}, {"parts", Json::array({Json::object({{"text", "hello"}})})}})},
       "hello"},
      {"assistant text is not the person's",
       {Json::object({{"role", "user"}, {"content", "first"}}),
        Json::object({{"role", "assistant"}, {"content", "the diff"}})},
       "first"},
      {"nothing", {}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(latest_own_words(c.messages), c.expected) << c.name;

  // A text part whose text is the number 5 is malformed, not merely empty, so it must raise an
  // error and not be skipped like a message without own words.
  const core::JsonArray bad{
      Json::object({{"role", "user"}, {"content", Json::array({Json::object({{"type", "text"}, {"text", 5}})})}})};
  EXPECT_THROW(latest_own_words(bad), core::InvalidValue);
}

}  // namespace
}  // namespace brindlecoast::standalone::codec
