#include "brindlecoast/standalone/codec/wire.hpp"

#include "brindlecoast/service/tokenizer.hpp"

namespace brindlecoast::standalone::codec {

namespace {

// The codec's encoding, taken once and kept for the process; a build that
// fails leaves nothing behind, so the next call tries again.
const service::tokenizer::Encoding& codec_encoding() {
  static const service::tokenizer::Encoding& enc = service::tokenizer::encoding();
  return enc;
}

}  // namespace

std::size_t tokens(std::string_view text) { return codec_encoding().count(text); }

void initialize() { codec_encoding(); }

}  // namespace brindlecoast::standalone::codec
