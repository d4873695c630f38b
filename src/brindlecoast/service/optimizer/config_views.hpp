#pragma once
// Typed configuration views retain original text; never flatten literal keys.
//
// `toml_view` and `yaml_view` turn the text of a TOML or YAML configuration
// file into a tree in which every value carries its type, while the text
// itself travels with the tree and stays the authority. No key is split,
// joined or merged: a quoted TOML key holding dots stays one key, and a YAML
// merge key is an ordinary entry. Both bound the tree at 64 levels below the
// root and 100,000 nodes; a YAML node reached through an alias is written out
// again at every place that refers to it and counts once per visit.
//
// Pure: all state lives in the call, so any thread may call them at once.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::optimizer::config_views {

inline constexpr std::size_t MAX_DEPTH = 64;
inline constexpr std::size_t MAX_NODES = 100000;

// Every refusal of the views: an invalid input, message kept as the caller
// sees it ("configuration node limit", "cyclic or oversized YAML", "custom
// YAML tags unsupported", "unsupported YAML node").
class ConfigViewError : public core::InvalidValue {
 public:
  using core::InvalidValue::InvalidValue;
};

// Text that is not TOML 1.0, in the parser's words with its position (lines
// and columns from 1). An integer beyond the 64-bit signed range is one.
class TomlSyntaxError : public ConfigViewError {
 public:
  TomlSyntaxError(const std::string& message, std::uint32_t line, std::uint32_t column)
      : ConfigViewError(message), line_(line), column_(column) {}
  std::uint32_t line() const noexcept { return line_; }
  std::uint32_t column() const noexcept { return column_; }

 private:
  std::uint32_t line_;
  std::uint32_t column_;
};

// Text that is not one well-formed YAML document, or that nests too deeply
// for the reader. Its message is always "invalid or excessively nested
// YAML"; `problem` is the reader's own account, with the code-point offset
// where it saw it.
class YamlSyntaxError : public ConfigViewError {
 public:
  YamlSyntaxError(std::string problem, std::size_t offset)
      : ConfigViewError("invalid or excessively nested YAML"), problem_(std::move(problem)), offset_(offset) {}
  const std::string& problem() const noexcept { return problem_; }
  std::size_t offset() const noexcept { return offset_; }

 private:
  std::string problem_;
  std::size_t offset_;
};

// {kind "configuration", format "toml", tree, text, original_text_authoritative
// true}. A table is {kind "mapping", entries [{key, value}...]} in the order
// the document first defines its keys; an array (of tables too) {kind
// "sequence", items}; a scalar {kind, value} with kind "str", "int", "bool",
// "float" (the text "inf", "-inf" or "nan" when not finite), "datetime",
// "date" or "time" (ISO 8601 text, microseconds at most, an offset as
// "+HH:MM").
core::JsonObject toml_view(std::string_view text);

// {kind "configuration", format "yaml", tree, text,
// original_text_authoritative true, scalar_semantics
// "tagged_text_no_coercion", offset_unit "unicode_codepoints"}. A node is
// {tag, source_start, source_end, kind, value|items|entries}: the tag as the
// YAML 1.1 type repository resolves it, offsets in code points of `text`, a
// scalar's text never converted. A text without a document is refused like
// a malformed one.
core::JsonObject yaml_view(std::string_view text);

}  // namespace brindlecoast::service::optimizer::config_views
