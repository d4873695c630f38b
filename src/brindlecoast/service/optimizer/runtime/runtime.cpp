/*
 * Builds a Runtime from Options and makes it the one the process uses. The constructor prepares
 * the tokenizer and loads the configured accelerators; start() then hands the results to the
 * codec, the phrase ranking and the pattern cache, and stores the runtime in a slot guarded by a
 * mutex. current() reads the slot under the same lock. Replaced runtimes are retired rather than
 * destroyed, so a pointer or reference handed out earlier survives a later start().
 */
#include "brindlecoast/service/optimizer/runtime.hpp"

#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/optimizer/phrases.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"

namespace brindlecoast::service::optimizer::runtime {
namespace {

namespace codec = standalone::codec;
namespace native = optimizer::native;

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

struct Current {
  std::mutex lock;
  std::unique_ptr<const Runtime> runtime;
};

Current& current_slot() {
  static Current instance;
  return instance;
}

}  // namespace

Options Options::from_environment() {
  Options options;
  options.phrase_library = environment("PELMORA_NATIVE_LIBRARY");
  options.phrase_sha256 = environment("PELMORA_NATIVE_SHA256");
  // Half a pair counts as none: a library path without its hash is cleared here, so the
  // constructor sees an empty path and skips the load.
  if (options.phrase_library.empty() || options.phrase_sha256.empty()) {
    options.phrase_library.clear();
    options.phrase_sha256.clear();
  }
  return options;
}

Options Options::from_settings(const config::Settings& settings) {
  Options options = from_environment();
  options.native_library = settings.native_library;
  options.native_sha256 = settings.native_library_sha256;
  return options;
}

Runtime::Runtime(const Options& options) : options_(options) {
  codec::initialize();
  tokenizer_ = &tokenizer::encoding();
  if (!options.native_library.empty()) {
    line_runs_ = std::make_shared<const native::NativeIndex>(options.native_library, options.native_sha256);
  }
  if (!options.phrase_library.empty()) {
    // After one of these three failures phrases_ stays null and construction goes on; an exception
    // of another type still stops start().
    try {
      phrases_ = optimizer::phrases::native_index(options.phrase_library, options.phrase_sha256);
    } catch (const core::IoFailure&) {
    } catch (const core::InvalidValue&) {
    } catch (const native::MissingEntryPoint&) {
    }
  }
}

const Runtime& Runtime::start(const Options& options) {
  // Built before the lock is taken, so a slow build does not hold up current(), and a throwing
  // constructor leaves the slot as it was.
  auto built = std::unique_ptr<const Runtime>(new Runtime(options));
  Current& slot = current_slot();
  std::lock_guard<std::mutex> guard(slot.lock);
  // The codec never clears its accelerator: a runtime without one leaves an
  // earlier one in place there, as configure_native would.
  if (built->line_runs_) codec::install_native_line_run_index(built->line_runs_);
  optimizer::phrases::install_native_phrase_index(built->phrases_);
  patterns::configure_cache(options.patterns);
  // An earlier runtime stays alive: references to its parts may be held.
  static std::vector<std::unique_ptr<const Runtime>> retired;  // one per extra start()
  // The slot's lock also guards this list.
  if (slot.runtime) retired.push_back(std::move(slot.runtime));
  slot.runtime = std::move(built);
  return *slot.runtime;
}

const Runtime* Runtime::current() noexcept {
  Current& slot = current_slot();
  std::lock_guard<std::mutex> guard(slot.lock);
  return slot.runtime.get();
}

}  // namespace brindlecoast::service::optimizer::runtime
