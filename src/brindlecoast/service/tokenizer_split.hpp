#pragma once
// The o200k_base pre-tokenizer: splits a text into the pieces that its
// pattern
//
//   [^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?
//   |[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?
//   |\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+
//
// finds with backtracking (leftmost-first) semantics, \s being Unicode
// White_Space and the classes those of Unicode 16.0. Written by hand because
// it is several times faster than the regular expression and linear on any
// input. Every position starts a match, so the pieces cover the text.

#include <cstddef>
#include <string_view>

namespace brindlecoast::service::tokenizer {

// The pattern this pre-tokenizer implements, exactly as an encoding's
// metadata spells it.
extern const std::string_view kO200kPattern;

// End (byte offset) of the piece that starts at byte `pos` < text.size().
// `text` should be UTF-8; a byte that is not part of a valid sequence is a
// piece character of its own, of no letter, number or space class.
std::size_t next_piece(std::string_view text, std::size_t pos) noexcept;

}  // namespace brindlecoast::service::tokenizer
