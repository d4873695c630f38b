// fuzz-deps: pelmora_pyast pelmora_code_elision
// Hostile Python source for the parser: parse() and recognise() agree,
// both succeeding or both failing with the same kind (SyntaxError,
// core::InvalidValue, core::RecursionExhausted), and nothing else is thrown;
// an accepted tree survives every walk the elision services make, and every
// node ends no earlier than it starts.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "brindlecoast/service/optimizer/code_elision.hpp"
#include "brindlecoast/service/optimizer/pyast.hpp"
#include "brindlecoast/service/optimizer/pyast/dump.hpp"
#include "fuzz_support.hpp"

namespace {

namespace pyast = brindlecoast::service::optimizer::pyast;
namespace code_elision = brindlecoast::service::optimizer::code_elision;

// 0: accepted, 1: syntax error, 2: invalid value, 3: too deep.
template <typename Call>
int verdict(Call&& call) {
  try {
    call();
    return 0;
  } catch (const pyast::SyntaxError&) {
    return 1;
  } catch (const brindlecoast::core::InvalidValue&) {
    return 2;
  } catch (const brindlecoast::core::RecursionExhausted&) {
    return 3;
  }
}

void walk(const pyast::Tree& tree) {
  std::deque<const pyast::Node*> queue{&tree.module()};
  while (!queue.empty()) {
    const pyast::Node* n = queue.front();
    queue.pop_front();
    pyast::for_each_child(*n, [&](const pyast::Node& c) { queue.push_back(&c); });
    if (n->lineno != 0) {
      fuzz::expect(n->end_lineno > n->lineno || (n->end_lineno == n->lineno && n->end_col_offset >= n->col_offset));
    }
  }
  for (const pyast::FunctionDef* d : code_elision::defs(tree.module())) {
    code_elision::callees(*d, 4);
    code_elision::first_docstring_line(*d);
    fuzz::expect(code_elision::stmt_start(*d) <= d->lineno);
  }
  pyast::dump(tree.module());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text_of(fuzz::bytes_of(data, size));
  if (!text) return 0;
  const int recognised = verdict([&] { pyast::recognise(*text); });
  const int parsed = verdict([&] { walk(pyast::parse(*text)); });
  fuzz::expect(recognised == parsed);
  return 0;
}
