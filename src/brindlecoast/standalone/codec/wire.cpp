#include "brindlecoast/standalone/codec/wire.hpp"

#include "brindlecoast/service/tokenizer.hpp"

namespace brindlecoast::standalone::codec {

std::size_t tokens(std::string_view text) {
  // The codec's encoding, taken once and kept for the process; a build that
  // fails leaves nothing behind, so the next call tries again.
  static const service::tokenizer::Encoding& enc = service::tokenizer::encoding();
  return enc.count(text);
}

}  // namespace brindlecoast::standalone::codec
