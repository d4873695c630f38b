#pragma once
// What the Python pass and the brace-language pass share.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/service/optimizer/code_elision.hpp"

namespace brindlecoast::service::optimizer::code_elision::detail {

// One accepted body: its first and last line (from 1, inclusive; the brace
// pass's empty bodies have last = first - 1), its marker line and record.
struct Span {
  std::int64_t first;
  std::int64_t last;
  std::string note;
  Elision elision;
};

// <indent><placeholder>pelmora:body h=<handle> lines=<lines>[ calls=a,b]\n
std::string marker_line(std::string_view indent, std::string_view placeholder, std::string_view handle,
                        std::int64_t lines, const std::vector<std::string_view>& callees);

// `text` with each span's lines replaced by its note, spans in order of
// their first line, and the table of their records (one per handle).
// `line_starts` holds where each line starts and, last, the text's end.
Elided splice(std::string_view text, const std::vector<std::size_t>& line_starts, std::vector<Span>& spans);

// The brace-language pass (a language of function_node_types()).
Elided elide_braces(std::string_view text, const std::set<std::string>& keep, std::string_view language,
                    std::int64_t min_body_lines, std::optional<double> max_body_share);

}  // namespace brindlecoast::service::optimizer::code_elision::detail
