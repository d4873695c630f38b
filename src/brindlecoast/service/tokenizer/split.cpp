/*
 * Holds the pattern as text and forwards piece lookups to the hand-written scanner, which never
 * reads that text.
 */
#include "brindlecoast/service/tokenizer/split.hpp"

namespace brindlecoast::service::tokenizer {

const std::string_view kO200kPattern =
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?)"
    R"(|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?)"
    R"(|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

// The scanner reads the byte at `pos` unchecked, so `pos` must be below text.size().
std::size_t next_piece(std::string_view text, std::size_t pos) noexcept { return split::Scanner(text).next(pos); }

}  // namespace brindlecoast::service::tokenizer
