#include "brindlecoast/service/tokenizer.hpp"

// The packaged ranks file, placed by ranks.S.
extern "C" {
extern const char pelmora_tokenizer_ranks[];
extern const char pelmora_tokenizer_ranks_end[];
}

namespace brindlecoast::service::tokenizer {

std::string_view bundled_ranks() noexcept {
  return {pelmora_tokenizer_ranks, static_cast<std::size_t>(pelmora_tokenizer_ranks_end - pelmora_tokenizer_ranks)};
}

}  // namespace brindlecoast::service::tokenizer
