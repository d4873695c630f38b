#pragma once
// A small option parser with the conventions operators know from Python
// tools: long options may be shortened to any unambiguous prefix and written
// as --name=value, one positional picks a command whose own options and
// arguments follow it, -h/--help everywhere (added to the program and to
// every command that does not declare its own), and usage errors end the
// process with status 2 after the usage line and an error line on standard
// error. The help lists each option's default and ends with an example.

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brindlecoast::service::cli {

struct OptionSpec {
  enum class Action { Store, Flag, Help, Version };  // Flag: present or absent, no value
  std::vector<std::string> names;  // e.g. {"-h", "--help"}; the last long name gives the dest
  Action action = Action::Store;
  std::vector<std::string> choices;  // empty: any value
  std::optional<std::string> default_value;
  std::string help;
  std::string dest;     // empty: from the last long name
  std::string metavar;  // empty: the dest in capitals, or the choices
  // Left out of the usage line and the help; still matched, abbreviations
  // included.
  bool hidden = false;
  // The value must read as an integer the way Python's int() reads a text
  // (blanks around it, a sign, "_" between digits, any script's decimal
  // digits); it is stored as plain decimal digits, a value beyond 64 bits
  // as the nearest 64-bit bound.
  bool integer = false;
};

struct PositionalSpec {
  std::string name;
  bool optional = false;  // may be left out (then default_value)
  std::vector<std::string> choices;
  std::optional<std::string> default_value;
  std::string help;
};

struct CommandSpec {
  std::string name;
  std::string help;
  std::vector<OptionSpec> options;
  std::vector<PositionalSpec> positionals;
  // One command line shown at the end of the command's help.
  std::string example;
};

struct ParserSpec {
  std::string prog;
  std::string description;
  std::string version;
  std::vector<OptionSpec> options;
  std::vector<CommandSpec> commands;  // none: a program without commands
  // The program's own positionals, for a program without commands (words
  // and options may then come in any order).
  std::vector<PositionalSpec> positionals;
  // One command line shown at the end of the program's help.
  std::string example;
};

// The values of one successful parse: option and positional values by their
// dest ("config", "url", "tenant", ...), absent when neither given nor
// defaulted.
struct ParsedArgs {
  std::string command;
  std::map<std::string, std::optional<std::string>> values;

  const std::optional<std::string>& get(const std::string& dest) const;
};

// How a parse ends without a command to run: help or version (status 0, text
// for standard output) or a usage error (status 2, text for standard error).
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

class Parser {
 public:
  explicit Parser(ParserSpec spec);

  // `args` excludes the program name.
  std::variant<ParsedArgs, ParseExit> parse(const std::vector<std::string>& args) const;

  // A usage error reported outside parsing (a value the program refuses).
  ParseExit error(const std::string& message) const;

  std::string usage() const;

 private:
  ParserSpec spec_;
};

}  // namespace brindlecoast::service::cli
