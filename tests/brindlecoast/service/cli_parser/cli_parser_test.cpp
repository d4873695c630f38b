// The option parser's hidden options, own destinations and integer values.

#include "brindlecoast/service/cli_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace {

namespace cli = brindlecoast::service::cli;

// The options are chosen to collide or to hide: --longest and --limits share the prefix --l, --all
// stores under another name, and --projects is left out of the help.
cli::Parser parser() {
  cli::ParserSpec spec;
  spec.prog = "tool";
  // The default is given as text, like a value from the command line, and get returns text as
  // well, even for an integer option.
  cli::OptionSpec longest{{"--longest"}, cli::OptionSpec::Action::Store, {}, "5", "how many"};
  longest.integer = true;
  longest.metavar = "N";
  cli::OptionSpec limits{{"--limits"}, cli::OptionSpec::Action::Flag, {}, std::nullopt, "the fit"};
  cli::OptionSpec everything{{"--all"}, cli::OptionSpec::Action::Flag, {}, std::nullopt, "all"};
  everything.dest = "everything";
  cli::OptionSpec projects{{"--projects"}, cli::OptionSpec::Action::Store, {}, std::nullopt, ""};
  projects.hidden = true;
  spec.options = {{{"-h", "--help"}, cli::OptionSpec::Action::Help, {}, std::nullopt, "help"},
                  longest, limits, everything, projects};
  return cli::Parser(spec);
}

TEST(CliParser, IntegersAsPythonReadsThem) {
  // Pairs of input and the text that get returns. Blanks around the number, a plus sign and single
  // underscores between digits are dropped, and the two bytes d9 a3 are the Arabic-Indic digit
  // three in UTF-8. Numbers beyond 64 bits are clamped, so twenty nines give 9223372036854775807,
  // where Python would keep the full number.
  const std::pair<std::string, std::string> accepted[] = {
      {"7", "7"},       {" -3 ", "-3"},    {"+0", "0"},   {"1_000", "1000"},
      {"\xd9\xa3", "3"}, {"99999999999999999999", "9223372036854775807"}, {"-99999999999999999999", "-9223372036854775808"}};
  for (const auto& [text, value] : accepted) {
    // The value is a separate word here, so "-99999999999999999999" must be taken as a value
    // although it starts with a dash.
    const auto parsed = parser().parse({"--longest", text});
    ASSERT_TRUE(std::holds_alternative<cli::ParsedArgs>(parsed)) << text;
    EXPECT_EQ(std::get<cli::ParsedArgs>(parsed).get("longest"), value) << text;
  }
  // An underscore counts only singly and between two digits, so "1__0", "_1" and "1_" all fail.
  for (const std::string text : {"x", "2.5", "1__0", "_1", "1_", "", "0x10", "- 1"}) {
    // Joined with "=", even the empty text reaches the integer check and is not mistaken for a
    // missing value.
    const auto parsed = parser().parse({"--longest=" + text});
    ASSERT_TRUE(std::holds_alternative<cli::ParseExit>(parsed)) << text;
    const auto& exit = std::get<cli::ParseExit>(parsed);
    EXPECT_EQ(exit.status, 2);
    EXPECT_NE(exit.err.find("argument --longest: invalid int value: '" + text + "'"), std::string::npos) << exit.err;
  }
  EXPECT_EQ(std::get<cli::ParsedArgs>(parser().parse({})).get("longest"), "5");
}

TEST(CliParser, HiddenOptionsAndDestinations) {
  // Unique prefixes are enough, also for a hidden option: --p finds --projects, and --a finds
  // --all, whose flag is stored as "1" under everything.
  const auto parsed = std::get<cli::ParsedArgs>(parser().parse({"--p", "/x", "--a"}));
  EXPECT_EQ(parsed.get("projects"), "/x");
  EXPECT_EQ(parsed.get("everything"), "1");
  // The message lists the matching options in the order in which the parser declares them.
  const auto ambiguous = std::get<cli::ParseExit>(parser().parse({"--l"}));
  EXPECT_EQ(ambiguous.status, 2);
  EXPECT_NE(ambiguous.err.find("ambiguous option: --l could match --longest, --limits"), std::string::npos);
  const auto help = std::get<cli::ParseExit>(parser().parse({"--help"}));
  EXPECT_EQ(help.out.find("projects"), std::string::npos);
  EXPECT_NE(help.out.find("--longest N"), std::string::npos);
  EXPECT_EQ(parser().usage().find("projects"), std::string::npos);
}

// An option's text stands beside it when two blanks at least still part
// them, else on the next line, as argparse lays it out: a name and value
// of 20 characters is the longest kept beside.
TEST(CliParser, AnOptionsTextNeverTouchesItsName) {
  cli::ParserSpec spec;
  spec.prog = "tool";
  // Name and value of 19, 20 and 21 characters.
  for (const std::string name : {"--abcdefghijklmno", "--abcdefghijklmnop", "--abcdefghijklmnopq"}) {
    cli::OptionSpec option{{name}, cli::OptionSpec::Action::Store, {}, std::nullopt, "text"};
    option.metavar = "X";
    spec.options.push_back(option);
  }
  const auto help = std::get<cli::ParseExit>(cli::Parser(spec).parse({"--help"}));
  // The text starts at column 24. After an indent of 2, a name and value of 19 characters leave
  // three blanks and 20 leave two. With 21 only one would be left, so the text moves to a line of
  // its own behind 24 blanks.
  EXPECT_NE(help.out.find("\n  --abcdefghijklmno X   text\n"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("\n  --abcdefghijklmnop X  text\n"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("\n  --abcdefghijklmnopq X\n                        text\n"), std::string::npos) << help.out;
}

}  // namespace
