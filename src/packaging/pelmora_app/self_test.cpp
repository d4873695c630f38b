#include "packaging/pelmora_app/self_test.hpp"

#include "packaging/pelmora_app/modes.hpp"

namespace packaging::pelmora_app {

const std::array<SelfTestSample, 6> kSelfTestSamples{{
    {"python", "def f(a):\n    x = a + 1\n    y = x * 2\n    z = y - 3\n    return z\n"},
    {"javascript",
     "function f(a) {\n  const x = a + 1;\n  const y = x * 2;\n  const z = y - 3;\n  return z;\n}\n"},
    {"typescript",
     "function f(a: number): number {\n  const x = a + 1;\n  const y = x * 2;\n  const z = y - 3;\n"
     "  return z;\n}\n"},
    {"tsx",
     "function F(a: number) {\n  const x = a + 1;\n  const y = x * 2;\n  const z = y - 3;\n"
     "  return <b>{z}</b>;\n}\n"},
    {"go", "package m\n\nfunc F(a int) int {\n\tx := a + 1\n\ty := x * 2\n\tz := y - 3\n\treturn z\n}\n"},
    {"rust", "fn f(a: i32) -> i32 {\n    let x = a + 1;\n    let y = x * 2;\n    let z = y - 3;\n    z\n}\n"},
}};

namespace {

bool sample_passes(const CodeElision& elision, const SelfTestSample& sample) {
  try {
    const Elision result = elision.elide(sample.source, sample.language);
    // An empty table means nothing was elided: the component did no work,
    // even though the skeleton then equals the source.
    if (result.bodies.empty()) return false;
    return elision.recover(result.skeleton, result.bodies) == sample.source;
  } catch (const ProcessExit&) {
    throw;
  } catch (...) {
    // Any failure of the component fails this sample; the next still runs.
    return false;
  }
}

}  // namespace

int run_self_test(const CodeElision& elision, std::ostream& out) {
  bool all_passed = true;
  for (const SelfTestSample& sample : kSelfTestSamples) {
    const bool passed = sample_passes(elision, sample);
    all_passed = all_passed && passed;
    out << (passed ? "ok  " : "FAIL") << ' ' << sample.language << '\n';
  }
  out.flush();
  return all_passed ? 0 : 1;
}

}  // namespace packaging::pelmora_app
