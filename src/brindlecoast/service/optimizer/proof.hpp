#pragma once
// Every encoder proves its envelope by decoding it and comparing the result
// with its input before offering it. A proof that fails is a fault in the
// encoder or its decoder, never an ordinary "nothing to offer": it is not a
// core::Rejected, so no "not this one" catch absorbs it. The router counts it
// in its statistics and records it in the decision, and a test that meets one
// fails.

#include <string>

#include "brindlecoast/core/errors.hpp"

namespace brindlecoast::service::optimizer {

class ProofFailure : public core::RuntimeFailure {
 public:
  explicit ProofFailure(const std::string& message) : core::RuntimeFailure(message, "proof_failed") {}
};

}  // namespace brindlecoast::service::optimizer
