#include "brindlecoast/service/cli_parser.hpp"

#include <cctype>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "brindlecoast/core/ascii.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"

namespace brindlecoast::service::cli {

namespace {

// One level of the command line: the program itself, or one command.
struct Level {
  std::string prog;
  std::string description;
  const std::vector<OptionSpec>* options;
  const std::vector<PositionalSpec>* positionals;
  const std::vector<CommandSpec>* commands;  // the top level only
  const std::string* example;
};

std::string dest_of(const OptionSpec& option) {
  if (!option.dest.empty()) return option.dest;
  std::string dest;
  for (const std::string& name : option.names) {
    if (name.rfind("--", 0) == 0) dest = name.substr(2);
  }
  if (dest.empty()) dest = option.names.front().substr(1);
  for (char& c : dest) {
    if (c == '-') c = '_';
  }
  return dest;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

std::string choice_list(const std::vector<std::string>& choices) { return "{" + join(choices, ",") + "}"; }

std::string quoted_choices(const std::vector<std::string>& choices) {
  std::vector<std::string> quoted;
  for (const std::string& choice : choices) quoted.push_back("'" + choice + "'");
  return join(quoted, ", ");
}

std::string metavar_of(const OptionSpec& option) {
  if (!option.metavar.empty()) return option.metavar;
  if (!option.choices.empty()) return choice_list(option.choices);
  return core::ascii::upper(dest_of(option));
}

std::string usage_of(const Level& level) {
  std::string out = "usage: " + level.prog;
  for (const OptionSpec& option : *level.options) {
    if (option.hidden) continue;
    out += " [" + option.names.front();
    if (option.action == OptionSpec::Action::Store) out += " " + metavar_of(option);
    out += "]";
  }
  for (const PositionalSpec& positional : *level.positionals) {
    std::string shown = positional.choices.empty() ? positional.name : choice_list(positional.choices);
    out += positional.optional ? " [" + shown + "]" : " " + shown;
  }
  if (level.commands != nullptr) {
    std::vector<std::string> names;
    for (const CommandSpec& command : *level.commands) names.push_back(command.name);
    out += " " + choice_list(names) + " ...";
  }
  return out + "\n";
}

std::string help_line(const std::string& left, const std::string& help) {
  std::string out = "  " + left;
  if (help.empty()) return out + "\n";
  // Beside only with two blanks at least before the text, as below it.
  if (out.size() <= 22) return out + std::string(24 - out.size(), ' ') + help + "\n";
  return out + "\n" + std::string(24, ' ') + help + "\n";
}

std::string help_of(const Level& level) {
  std::string out = usage_of(level);
  if (!level.description.empty()) out += "\n" + level.description + "\n";
  if (!level.positionals->empty() || level.commands != nullptr) {
    out += "\npositional arguments:\n";
    for (const PositionalSpec& positional : *level.positionals) {
      out += help_line(positional.choices.empty() ? positional.name : choice_list(positional.choices),
                       positional.help);
    }
    if (level.commands != nullptr) {
      std::vector<std::string> names;
      for (const CommandSpec& command : *level.commands) names.push_back(command.name);
      out += help_line(choice_list(names), "");
      for (const CommandSpec& command : *level.commands) out += help_line("  " + command.name, command.help);
    }
  }
  out += "\noptions:\n";
  for (const OptionSpec& option : *level.options) {
    if (option.hidden) continue;
    std::string left;
    for (const std::string& name : option.names) {
      if (!left.empty()) left += ", ";
      left += name;
      if (option.action == OptionSpec::Action::Store) left += " " + metavar_of(option);
    }
    std::string help = option.help;
    // A default the help text does not already give.
    if (option.action == OptionSpec::Action::Store && option.default_value && !option.default_value->empty() &&
        help.find("default") == std::string::npos) {
      help += (help.empty() ? "" : " ") + std::string("(default: ") + *option.default_value + ")";
    }
    out += help_line(left, help);
  }
  if (level.example != nullptr && !level.example->empty()) out += "\nexample:\n  " + *level.example + "\n";
  return out;
}

ParseExit usage_error(const Level& level, const std::string& message) {
  return ParseExit{2, "", usage_of(level) + level.prog + ": error: " + message + "\n"};
}

bool looks_negative_number(std::string_view arg) {
  // -5, -0.5, -.5
  if (arg.size() < 2 || arg[0] != '-') return false;
  std::size_t i = 1;
  bool digits_before = false;
  while (i < arg.size() && std::isdigit(static_cast<unsigned char>(arg[i]))) {
    ++i;
    digits_before = true;
  }
  if (i == arg.size()) return digits_before;
  if (arg[i] != '.') return false;
  ++i;
  bool digits_after = false;
  while (i < arg.size() && std::isdigit(static_cast<unsigned char>(arg[i]))) {
    ++i;
    digits_after = true;
  }
  return i == arg.size() && digits_after;
}

// The decimal digits of an integer written as Python's int() reads it, or
// nothing when it is none.
std::optional<std::string> integer_text(std::string_view written) {
  const std::string decoded = core::text::decode_utf8_surrogateescape(written);
  const std::u32string points = core::text::to_code_points(core::pychars::strip(decoded));
  std::size_t i = 0;
  bool negative = false;
  if (i < points.size() && (points[i] == U'+' || points[i] == U'-')) negative = points[i++] == U'-';
  std::int64_t value = 0;
  bool overflow = false;
  bool digits = false;
  bool after_underscore = false;
  for (; i < points.size(); ++i) {
    const char32_t cp = points[i];
    if (cp == U'_') {
      if (!digits || after_underscore) return std::nullopt;
      after_underscore = true;
      continue;
    }
    if (!core::pychars::is_decimal(cp)) return std::nullopt;
    const int digit = core::pychars::decimal_value(cp);
    digits = true;
    after_underscore = false;
    if (!overflow && (__builtin_mul_overflow(value, 10, &value) ||
                      __builtin_add_overflow(value, negative ? -digit : digit, &value))) {
      overflow = true;
    }
  }
  if (!digits || after_underscore) return std::nullopt;
  if (overflow) value = negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return std::to_string(value);
}

struct OptionMatch {
  const OptionSpec* spec = nullptr;  // null: an option this level does not know
  std::optional<std::string> explicit_value;
};

class LevelParser {
 public:
  LevelParser(const Level& level, const std::string& version) : level_(level), version_(version) {}

  // Whether `arg` is written as an option (known or not); a usage error when
  // it abbreviates several options.
  std::variant<std::optional<OptionMatch>, ParseExit> classify(const std::string& arg) const {
    if (arg.empty() || arg[0] != '-' || arg == "-") return std::optional<OptionMatch>{};
    for (const OptionSpec& option : *level_.options) {
      for (const std::string& name : option.names) {
        if (name == arg) return std::optional<OptionMatch>{OptionMatch{&option, std::nullopt}};
      }
    }
    if (arg.rfind("--", 0) == 0 && arg != "--") {
      std::size_t eq = arg.find('=');
      std::string name = arg.substr(0, eq);
      std::optional<std::string> value;
      if (eq != std::string::npos) value = arg.substr(eq + 1);
      std::vector<std::pair<const OptionSpec*, std::string>> prefixed;
      for (const OptionSpec& option : *level_.options) {
        for (const std::string& candidate : option.names) {
          if (candidate == name) return std::optional<OptionMatch>{OptionMatch{&option, value}};
          if (candidate.rfind("--", 0) == 0 && candidate.rfind(name, 0) == 0) prefixed.emplace_back(&option, candidate);
        }
      }
      if (prefixed.size() > 1) {
        std::vector<std::string> names;
        for (const auto& entry : prefixed) names.push_back(entry.second);
        return usage_error(level_, "ambiguous option: " + name + " could match " + join(names, ", "));
      }
      if (prefixed.size() == 1) return std::optional<OptionMatch>{OptionMatch{prefixed.front().first, value}};
    }
    if (looks_negative_number(arg) || arg.find(' ') != std::string::npos) return std::optional<OptionMatch>{};
    return std::optional<OptionMatch>{OptionMatch{}};
  }

  // Parses `args` from `begin`. On success fills `parsed` and `extras`.
  std::optional<ParseExit> parse(const std::vector<std::string>& args, std::size_t begin, ParsedArgs& parsed,
                                 std::vector<std::string>& extras) const {
    for (const OptionSpec& option : *level_.options) {
      if (option.action == OptionSpec::Action::Store) parsed.values[dest_of(option)] = option.default_value;
    }
    std::size_t next_positional = 0;
    bool only_positionals = false;
    for (std::size_t i = begin; i < args.size(); ++i) {
      const std::string& arg = args[i];
      if (!only_positionals && arg == "--") {
        only_positionals = true;
        continue;
      }
      std::optional<OptionMatch> match;
      if (!only_positionals) {
        auto classified = classify(arg);
        if (auto* exit = std::get_if<ParseExit>(&classified)) return *exit;
        match = std::get<std::optional<OptionMatch>>(classified);
      }
      if (match) {
        if (match->spec == nullptr) {
          extras.push_back(arg);
          continue;
        }
        const OptionSpec& option = *match->spec;
        std::string shown = join(option.names, "/");
        if (option.action != OptionSpec::Action::Store) {
          if (match->explicit_value) {
            return usage_error(level_, "argument " + shown + ": ignored explicit argument '" +
                                           *match->explicit_value + "'");
          }
          if (option.action == OptionSpec::Action::Flag) {
            parsed.values[dest_of(option)] = "1";
            continue;
          }
          if (option.action == OptionSpec::Action::Help) return ParseExit{0, help_of(level_), ""};
          return ParseExit{0, version_ + "\n", ""};
        }
        std::string value;
        if (match->explicit_value) {
          value = *match->explicit_value;
        } else {
          bool has_value = i + 1 < args.size() && args[i + 1] != "--";
          if (has_value) {
            auto next = classify(args[i + 1]);
            if (auto* exit = std::get_if<ParseExit>(&next)) return *exit;
            has_value = !std::get<std::optional<OptionMatch>>(next).has_value();
          }
          if (!has_value) return usage_error(level_, "argument " + shown + ": expected one argument");
          value = args[++i];
        }
        if (auto refused = check_choice(shown, option.choices, value)) return refused;
        if (option.integer) {
          std::optional<std::string> number = integer_text(value);
          if (!number) return usage_error(level_, "argument " + shown + ": invalid int value: '" + value + "'");
          value = std::move(*number);
        }
        parsed.values[dest_of(option)] = std::move(value);
        continue;
      }
      if (level_.commands != nullptr) {
        return parse_command(args, i, parsed, extras);
      }
      if (next_positional < level_.positionals->size()) {
        const PositionalSpec& positional = (*level_.positionals)[next_positional++];
        if (auto refused = check_choice(positional.name, positional.choices, arg)) return refused;
        parsed.values[positional.name] = arg;
      } else {
        extras.push_back(arg);
      }
    }
    if (level_.commands != nullptr) return usage_error(level_, "the following arguments are required: command");
    std::vector<std::string> missing;
    for (std::size_t k = next_positional; k < level_.positionals->size(); ++k) {
      const PositionalSpec& positional = (*level_.positionals)[k];
      if (positional.optional) {
        parsed.values[positional.name] = positional.default_value;
      } else {
        missing.push_back(positional.name);
      }
    }
    if (!missing.empty()) return usage_error(level_, "the following arguments are required: " + join(missing, ", "));
    return std::nullopt;
  }

 private:
  std::optional<ParseExit> check_choice(const std::string& shown, const std::vector<std::string>& choices,
                                        const std::string& value) const {
    if (choices.empty()) return std::nullopt;
    for (const std::string& choice : choices) {
      if (choice == value) return std::nullopt;
    }
    return usage_error(level_, "argument " + shown + ": invalid choice: '" + value + "' (choose from " +
                                   quoted_choices(choices) + ")");
  }

  std::optional<ParseExit> parse_command(const std::vector<std::string>& args, std::size_t at, ParsedArgs& parsed,
                                         std::vector<std::string>& extras) const {
    std::vector<std::string> names;
    const CommandSpec* chosen = nullptr;
    for (const CommandSpec& command : *level_.commands) {
      names.push_back(command.name);
      if (command.name == args[at]) chosen = &command;
    }
    if (chosen == nullptr) {
      return usage_error(level_, "argument command: invalid choice: '" + args[at] + "' (choose from " +
                                     quoted_choices(names) + ")");
    }
    parsed.command = chosen->name;
    Level sub{level_.prog + " " + chosen->name, chosen->help, &chosen->options, &chosen->positionals, nullptr,
              &chosen->example};
    return LevelParser(sub, version_).parse(args, at + 1, parsed, extras);
  }

  const Level& level_;
  const std::string& version_;
};

}  // namespace

const std::optional<std::string>& ParsedArgs::get(const std::string& dest) const {
  static const std::optional<std::string> absent;
  auto found = values.find(dest);
  return found == values.end() ? absent : found->second;
}

namespace {

// -h/--help first, as on every level of the command line, unless the level
// declares its own help or uses either name for something else.
void add_help(std::vector<OptionSpec>& options) {
  for (const OptionSpec& option : options) {
    if (option.action == OptionSpec::Action::Help) return;
    for (const std::string& name : option.names) {
      if (name == "-h" || name == "--help") return;
    }
  }
  OptionSpec help;
  help.names = {"-h", "--help"};
  help.action = OptionSpec::Action::Help;
  help.help = "show this help message and exit";
  options.insert(options.begin(), std::move(help));
}

ParserSpec with_help(ParserSpec spec) {
  add_help(spec.options);
  for (CommandSpec& command : spec.commands) add_help(command.options);
  return spec;
}

}  // namespace

Parser::Parser(ParserSpec spec) : spec_(with_help(std::move(spec))) {}

namespace {

// A program without commands takes none (and needs none).
const std::vector<CommandSpec>* commands_of(const ParserSpec& spec) {
  return spec.commands.empty() ? nullptr : &spec.commands;
}

}  // namespace

std::variant<ParsedArgs, ParseExit> Parser::parse(const std::vector<std::string>& args) const {
  Level top{spec_.prog, spec_.description, &spec_.options, &spec_.positionals, commands_of(spec_), &spec_.example};
  ParsedArgs parsed;
  std::vector<std::string> extras;
  if (auto exit = LevelParser(top, spec_.version).parse(args, 0, parsed, extras)) return *exit;
  if (!extras.empty()) return usage_error(top, "unrecognized arguments: " + join(extras, " "));
  return parsed;
}

ParseExit Parser::error(const std::string& message) const {
  Level top{spec_.prog, spec_.description, &spec_.options, &spec_.positionals, commands_of(spec_), &spec_.example};
  return usage_error(top, message);
}

std::string Parser::usage() const {
  Level top{spec_.prog, spec_.description, &spec_.options, &spec_.positionals, commands_of(spec_), &spec_.example};
  return usage_of(top);
}

}  // namespace brindlecoast::service::cli
