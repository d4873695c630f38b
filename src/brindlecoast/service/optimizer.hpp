#pragma once
// The optimizer package: independent, format-aware lossless optimizers behind
// one public operation, optimize (the router). Everything else in the
// package (the encoders, the worker process, the worker pool) is reached
// through its own unit.

#include "brindlecoast/service/optimizer/router.hpp"

namespace brindlecoast::service::optimizer {

using router::optimize;

}  // namespace brindlecoast::service::optimizer
