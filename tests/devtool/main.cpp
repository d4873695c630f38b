/*
 * Holds the table of commands and runs the one that the command line names. Registrations fill the
 * table during static initialisation, before main starts. main then picks an entry, reads standard
 * input to its end, calls the command and prints its result. Failures travel as exceptions, and
 * main alone turns them into output and an exit status.
 */
#include <cstdio>
#include <iostream>
#include <map>
#include <string>

#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/models.hpp"
#include "brindlecoast/service/optimizer/pyast.hpp"
#include "devtool/devtool.hpp"

namespace devtool {
namespace {

struct Entry {
  std::string usage;
  Command run;
  // Only affects results that are JSON strings; other results are printed as JSON even when this
  // is set.
  bool raw = false;
};

// The map is a local static so that it is built on first use. Registrations run from the static
// initialisers of several source files, whose order is not fixed, and a plain global map might not
// exist yet when the first of them runs.
std::map<std::string, Entry>& registry() {
  static std::map<std::string, Entry> commands;
  return commands;
}

// The first cast that matches decides the name, so a class must be tested before its bases or the
// base's name would hide it.
std::string kind_of(const std::exception& e) {
  using namespace brindlecoast;
  if (dynamic_cast<const service::optimizer::pyast::SyntaxError*>(&e) != nullptr) return "SyntaxError";
  if (dynamic_cast<const service::optimizer::models::SignatureError*>(&e) != nullptr) return "SignatureError";
  if (dynamic_cast<const core::DecodeError*>(&e) != nullptr) return "DecodeError";
  if (dynamic_cast<const core::InvalidValue*>(&e) != nullptr) return "InvalidValue";
  if (dynamic_cast<const core::RecursionExhausted*>(&e) != nullptr) return "RecursionExhausted";
  if (dynamic_cast<const core::WrongType*>(&e) != nullptr) return "WrongType";
  if (dynamic_cast<const core::MissingKey*>(&e) != nullptr) return "MissingKey";
  if (dynamic_cast<const core::OutOfRange*>(&e) != nullptr) return "OutOfRange";
  if (dynamic_cast<const core::IoFailure*>(&e) != nullptr) return "IoFailure";
  if (dynamic_cast<const core::RuntimeFailure*>(&e) != nullptr) return "RuntimeFailure";
  return "Error";
}

// Returns the exit status 2 so that main can print the problem and leave in one statement.
int usage(const char* problem) {
  std::fprintf(stderr, "devtool: %s\nusage: devtool COMMAND [ARGS...] < input\ncommands:\n", problem);
  for (const auto& [name, entry] : registry()) std::fprintf(stderr, "  %s\n", entry.usage.c_str());
  return 2;
}

}  // namespace

Registration::Registration(const char* name, const char* usage_text, Command run, bool raw) {
  // Registering a name a second time replaces the earlier entry.
  registry()[name] = Entry{usage_text, run, raw};
}

std::string utf8_input(std::string_view input) {
  std::optional<std::string> text = brindlecoast::core::text::decode_utf8(input);
  if (!text) throw brindlecoast::core::InvalidValue("input is not UTF-8");
  return *std::move(text);
}

brindlecoast::core::Json error_json(const std::exception& e) {
  using namespace brindlecoast;
  core::JsonObject error;
  error.set("kind", kind_of(e));
  if (const auto* s = dynamic_cast<const service::optimizer::pyast::SyntaxError*>(&e)) {
    // Takes msg() here instead of what(), and gives the position as members of its own.
    error.set("message", s->msg());
    error.set("lineno", s->lineno());
    error.set("col_offset", s->col_offset());
  } else {
    error.set("message", std::string(e.what()));
  }
  return core::Json::object({{"error", core::Json(std::move(error))}});
}

}  // namespace devtool

int main(int argc, char** argv) {
  using namespace brindlecoast;
  if (argc < 2) return devtool::usage("no command");
  // A command registered as two words ("compaction apply") wins over its
  // first word alone, so a family of commands may live in several files.
  int taken = 2;
  // end() stands for "not found yet", so the one-word lookup below runs both when there is no
  // second word and when the two-word name is unknown.
  auto it = devtool::registry().end();
  if (argc >= 3) {
    it = devtool::registry().find(std::string(argv[1]) + " " + argv[2]);
    if (it != devtool::registry().end()) taken = 3;
  }
  if (it == devtool::registry().end()) it = devtool::registry().find(argv[1]);
  if (it == devtool::registry().end()) return devtool::usage("unknown command");
  // For "devtool notices due ROW" taken is 3 and args holds just ROW; for "devtool index python"
  // it is 2 and args holds python.
  const devtool::Args args(argv + taken, argv + argc);
  std::string input;
  char buf[1 << 16];
  // The input is read to its end even for commands that ignore it, so the tool waits until
  // standard input is closed.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;) input.append(buf, n);
  try {
    const core::Json out = it->second.run(args, input);
    if (it->second.raw && out.is_string()) {
      std::cout << out.as_string();
    } else {
      std::cout << core::dumps(out) << "\n";
    }
    return 0;
  } catch (const devtool::UsageError& e) {
    // The first matching handler is taken, so UsageError and Exit must stay ahead of the general
    // one, which would report them as JSON with status 1.
    return devtool::usage(e.what());
  } catch (const devtool::Exit& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return e.status();
  } catch (const std::exception& e) {
    std::cout << core::dumps(devtool::error_json(e)) << "\n";
    return 1;
  }
}
