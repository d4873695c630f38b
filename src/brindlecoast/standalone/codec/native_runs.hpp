#pragma once
// The seam between the text candidates and the optional native line-run
// accelerator (NATIVE_INDEX). The accelerator's loader (configure_native)
// installs an index here during start-up; the "line_runs" candidate reads it
// once per text, and only for texts of at least 16,384 characters.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace brindlecoast::standalone::codec {

// One maximal run of identical lines in a UTF-8 byte string: `count` copies of
// the `length` bytes at byte offset `start` (a line ends after each line feed
// byte; the final line may lack one).
struct LineRun {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  std::uint64_t count = 0;
};

class LineRunIndex {
 public:
  virtual ~LineRunIndex() = default;
  // The runs of `raw` in input order. Failures are the accelerator's own and
  // pass through the text candidates unchanged.
  virtual std::vector<LineRun> runs(std::string_view raw) const = 0;
};

// NATIVE_INDEX: the installed accelerator, or null (the default).
std::shared_ptr<const LineRunIndex> native_line_run_index();

// Replaces the installed accelerator. Called at start-up, before any text is
// encoded; a null index is ignored (the process-wide index is never cleared).
void install_native_line_run_index(std::shared_ptr<const LineRunIndex> index);

}  // namespace brindlecoast::standalone::codec
