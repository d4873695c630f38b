#pragma once
// The process-wide state every request reads, built once at start-up in one
// place: the tokenizer, the native accelerator and the bounds of the compiled
// tenant pattern cache. Programs start it before they serve anything, so a
// damaged tokenizer bundle or a bad accelerator stops the program at once and
// no request pays for a build; nothing reads the environment per call.
//
// The lower layers keep their seams (codec::tokens, the codec's NATIVE_INDEX,
// the phrase ranking's index, patterns::compiled); start() fills them, and
// nothing else does in a program that starts the runtime.

#include <cstddef>
#include <memory>
#include <string>

#include "brindlecoast/service/config.hpp"
#include "brindlecoast/service/optimizer/native.hpp"
#include "brindlecoast/service/patterns.hpp"
#include "brindlecoast/service/tokenizer.hpp"
#include "brindlecoast/standalone/codec/native_runs.hpp"

namespace brindlecoast::service::optimizer::runtime {

struct Options {
  // The accelerator for the codec's line runs; an empty path loads none. Its
  // failures stop start() (a configured accelerator that cannot be used is
  // an operator's error).
  std::string native_library;
  std::string native_sha256;
  // The phrase ranking's accelerator; an empty path loads none. A library
  // that cannot serve it leaves the portable ranking in place.
  std::string phrase_library;
  std::string phrase_sha256;
  patterns::CacheLimits patterns;

  // The phrase ranking's accelerator from PELMORA_NATIVE_LIBRARY and
  // PELMORA_NATIVE_SHA256 (both set and non-empty, or neither is used).
  static Options from_environment();
  // The same, with the line-run accelerator from validated settings
  // (native_library, native_library_sha256).
  static Options from_settings(const config::Settings& settings);
};

class Runtime {
 public:
  // Builds every part, then installs them for the process, replacing an
  // earlier runtime's. Throws what the tokenizer build or the line-run
  // accelerator throws; a failed start installs nothing.
  static const Runtime& start(const Options& options = Options::from_environment());

  // The started runtime, or null before start().
  static const Runtime* current() noexcept;

  const tokenizer::Encoding& tokenizer() const noexcept { return *tokenizer_; }
  // Null when not configured.
  const std::shared_ptr<const standalone::codec::LineRunIndex>& line_run_index() const noexcept { return line_runs_; }
  const std::shared_ptr<const optimizer::native::NativePhraseIndex>& phrase_index() const noexcept {
    return phrases_;
  }
  const Options& options() const noexcept { return options_; }

 private:
  explicit Runtime(const Options& options);

  Options options_;
  const tokenizer::Encoding* tokenizer_ = nullptr;
  std::shared_ptr<const standalone::codec::LineRunIndex> line_runs_;
  std::shared_ptr<const optimizer::native::NativePhraseIndex> phrases_;
};

}  // namespace brindlecoast::service::optimizer::runtime
