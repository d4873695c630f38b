#include "brindlecoast/standalone/codec/native_runs.hpp"

#include <mutex>
#include <utility>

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

}  // namespace brindlecoast::standalone::codec
