#include "brindlecoast/standalone/codec/native_runs.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"

namespace brindlecoast::standalone::codec {
namespace {

// Installed at start-up and only read afterwards; the lock keeps a late
// reconfiguration from racing a sequence that copies the pointer.
struct Installed {
  std::mutex lock;
  std::shared_ptr<const LineRunIndex> index;
};

Installed& installed() {
  static Installed instance;
  return instance;
}

LineRunIndexLoader& loader() {
  static LineRunIndexLoader instance = nullptr;
  return instance;
}

}  // namespace

std::shared_ptr<const LineRunIndex> native_line_run_index() {
  Installed& slot = installed();
  std::lock_guard<std::mutex> guard(slot.lock);
  return slot.index;
}

void install_native_line_run_index(std::shared_ptr<const LineRunIndex> index) {
  if (!index) return;
  Installed& slot = installed();
  std::lock_guard<std::mutex> guard(slot.lock);
  slot.index = std::move(index);
}

LineRunIndexLoaderRegistration::LineRunIndexLoaderRegistration(LineRunIndexLoader given) {
  if (loader() != nullptr || given == nullptr) {
    // Runs before main(): nothing could catch an exception here.
    std::fputs("pelmora: native accelerator loader registered twice or empty\n", stderr);
    std::abort();
  }
  loader() = given;
}

void configure_native(std::string_view path, std::string_view sha256) {
  if (loader() == nullptr) throw core::IoFailure("native accelerator is not available in this build");
  // Built completely before it is installed, so a failure keeps the old one.
  install_native_line_run_index(loader()(path, sha256));
}

}  // namespace brindlecoast::standalone::codec
