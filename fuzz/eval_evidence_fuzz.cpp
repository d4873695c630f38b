// fuzz-deps: pelmora_eval_gate
// The evaluation gate reads three documents from outside: a protocol, a
// manifest and observation lines (here the input's three parts between NUL
// bytes). Whatever they hold, reading and evaluating them either yields a
// complete report or fails as invalid evidence (a rejection or an absent
// member); nothing else escapes, and a report always has its decision.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/eval_gate.hpp"
#include "fuzz_support.hpp"

namespace eval_gate = brindlecoast::service::eval_gate;
namespace core = brindlecoast::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::bytes_of(data, size);
  const std::size_t first = input.find('\0');
  const std::size_t second = first == std::string_view::npos ? first : input.find('\0', first + 1);
  if (second == std::string_view::npos) return 0;
  try {
    const core::Json protocol = core::loads(core::text::decode_utf8_strict(input.substr(0, first)));
    const core::Json manifest = core::loads(core::text::decode_utf8_strict(input.substr(first + 1, second - first - 1)));
    const core::Json rows(eval_gate::read_rows(core::text::decode_utf8_strict(input.substr(second + 1))));
    const core::Json report = eval_gate::evaluate(protocol, manifest, rows);
    const std::string& decision = report.at("decision").as_string();
    if (decision != "PASS" && decision != "NOT_ESTABLISHED") std::abort();
    if (eval_gate::report_text(report).back() != '\n') std::abort();
  } catch (const core::Rejected&) {
  } catch (const core::MissingKey&) {
  }
  return 0;
}
