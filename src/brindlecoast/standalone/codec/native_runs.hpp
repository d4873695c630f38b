#pragma once
// The seam between the text candidates and the optional native line-run
// accelerator (NATIVE_INDEX). configure_native builds an index with the
// registered loader and installs it here during start-up; the "line_runs"
// candidate reads it once per text, and only for texts of at least 16,384
// characters. The loader belongs to the accelerator's own module, which
// registers it during static initialisation (as formats.hpp's decoders do).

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

// Builds a verified index from the library at `path` whose SHA-256 must be
// `sha256`; its failures reach configure_native's caller unchanged.
using LineRunIndexLoader = std::shared_ptr<const LineRunIndex> (*)(std::string_view path, std::string_view sha256);

// Registers the loader for the life of the process (at most one).
class LineRunIndexLoaderRegistration {
 public:
  explicit LineRunIndexLoaderRegistration(LineRunIndexLoader loader);
};

}  // namespace brindlecoast::standalone::codec
