#include <memory>

#include "brindlecoast/service/optimizer/native.hpp"
#include "brindlecoast/standalone/codec/native_runs.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"

namespace brindlecoast::standalone::codec {

void configure_native(std::string_view path, std::string_view sha256) {
  // Built completely before it is installed, so a failure keeps the old one.
  install_native_line_run_index(std::make_shared<const service::optimizer::native::NativeIndex>(path, sha256));
}

}  // namespace brindlecoast::standalone::codec
