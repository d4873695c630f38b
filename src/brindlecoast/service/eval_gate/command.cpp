/*
 * Runs the evaluation from the command line: the arguments are parsed, three files are read and
 * evaluated, the report is written, and the decision is printed last. Reading and evaluating
 * finish before the output file is opened, so a failure there leaves an earlier report as it was.
 * The observations are split into lines by read_rows(), which is public and works on text alone.
 */
#include <fstream>
#include <utility>
#include <ostream>
#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/file.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/cli_parser.hpp"
#include "brindlecoast/service/eval_gate.hpp"

namespace brindlecoast::service::eval_gate {

using core::Json;

namespace {

// The length of the line end starting at `i`, 0 when none does: line feed,
// CR LF, CR, VT, FF, U+001C..U+001E, U+0085, U+2028 and U+2029.
std::size_t line_end(std::string_view text, std::size_t i) {
  // `i` must be inside the text. The byte is made unsigned because a plain char may be negative
  // and would then never equal 0xC2 or 0xE2.
  const auto c = static_cast<unsigned char>(text[i]);
  // CR LF is one line end of two bytes; counted separately, it would produce an extra empty line.
  if (c == '\r') return i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
  if (c == '\n' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E)) return 1;
  // The last three line ends take two or three bytes in UTF-8. The bounds are tested first, so a
  // sequence cut off by the end of the text is not read past it.
  if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) return 2;
  if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
    return 3;
  }
  return 0;
}

std::string read_text(const std::string& path) {
  return core::text::decode_utf8_strict(core::read_file(path));
}

cli::ParserSpec command_spec(const std::string& prog) {
  cli::ParserSpec spec;
  spec.prog = prog;
  spec.description = "Evaluate a preregistered paired Pelmora comparison";
  spec.options.push_back({{"-h", "--help"}, cli::OptionSpec::Action::Help, {}, {}, "show this help message and exit"});
  const std::pair<const char*, const char*> options[] = {
      {"--protocol", "the preregistered protocol, JSON (required)"},
      {"--manifest", "the evidence manifest, JSON, whose SHA-256 the protocol names (required)"},
      {"--observations", "the paired observations, JSON lines (required)"},
      {"--output", "where the report is written (required)"},
  };
  // The spec marks these as required only in the help text; main() checks for them itself.
  for (const auto& [name, help] : options) {
    cli::OptionSpec option;
    option.names = {name};
    option.help = help;
    spec.options.push_back(std::move(option));
  }
  spec.example = prog + " eval-gate --protocol protocol.json --manifest manifest.json --observations observations.jsonl "
                        "--output report.json";
  return spec;
}

}  // namespace

core::JsonArray read_rows(std::string_view text) {
  core::JsonArray rows;
  std::size_t start = 0;
  // Reads `start` by reference, so it must run before `start` moves on to the next line.
  const auto take = [&](std::size_t end) {
    const std::string_view line = text.substr(start, end - start);
    if (!core::pychars::is_blank(line)) rows.push_back(core::loads(line));
  };
  // For "1\r\n\n2", the end at 1 yields "1" and moves the start to 3, the end at 3 yields an empty
  // line that is skipped, and "2" is left for the step after the loop.
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = line_end(text, i);
    if (n == 0) {
      ++i;
      continue;
    }
    take(i);
    i += n;
    start = i;
  }
  // Takes a last line that has no line end. When the text finishes with one, `start` equals the
  // size and nothing is added.
  if (start < text.size()) take(text.size());
  return rows;
}

std::string report_text(const Json& report) {
  core::DumpOptions options;
  options.indent = 2;
  options.ensure_ascii = true;
  options.allow_nan = true;
  options.key_separator = ": ";
  return core::dumps(report, options) + "\n";
}

int main(const std::string& prog, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const cli::Parser parser(command_spec(prog));
  const auto outcome = parser.parse(args);
  const auto finish = [&](const cli::ParseExit& exit) {
    out << exit.out;
    err << exit.err;
    return exit.status;
  };
  if (const auto* exit = std::get_if<cli::ParseExit>(&outcome)) return finish(*exit);
  const auto& parsed = std::get<cli::ParsedArgs>(outcome);
  // Collects the absent options so that one message names them together, such as "--manifest,
  // --output".
  std::string missing;
  for (const char* dest : {"protocol", "manifest", "observations", "output"}) {
    if (!parsed.get(dest)) missing += (missing.empty() ? "--" : ", --") + std::string(dest);
  }
  if (!missing.empty()) return finish(parser.error("the following arguments are required: " + missing));

  Json report;
  try {
    const Json protocol = core::loads(read_text(*parsed.get("protocol")));
    const Json manifest = core::loads(read_text(*parsed.get("manifest")));
    const Json rows(read_rows(read_text(*parsed.get("observations"))));
    report = evaluate(protocol, manifest, rows);
  } catch (const core::MissingKey& e) {
    // The exception's text is just the name of the absent member, hence the quotes and a clause of
    // its own.
    err << "Invalid evidence: '" << e.what() << "'\n";
    return 2;
  } catch (const core::Rejected& e) {
    err << "Invalid evidence: " << e.what() << "\n";
    return 2;
  } catch (const core::IoFailure& e) {
    err << prog << " eval-gate: " << e.what() << "\n";
    return 2;
  }
  const std::string& path = *parsed.get("output");
  {
    // Opening with trunc discards the old report, so this comes only after the evaluation has
    // succeeded. Binary mode keeps line feeds as they are.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << report_text(report);
    // Closed before the test because buffered data may be written only now, and a failure such as
    // a full disk would otherwise go unnoticed.
    file.close();
    if (!file) {
      err << prog << " eval-gate: cannot write '" << path << "'\n";
      return 2;
    }
  }
  // Printed only once the report is written, so a decision on the output means the file is there.
  const std::string& decision = report.at("decision").as_string();
  out << decision << "\n";
  return decision == "PASS" ? 0 : 1;
}

}  // namespace brindlecoast::service::eval_gate
