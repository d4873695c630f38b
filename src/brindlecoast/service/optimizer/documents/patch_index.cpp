#include <cstdint>
#include <string>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/documents.hpp"
#include "brindlecoast/service/optimizer/evidence_views.hpp"

namespace brindlecoast::service::optimizer::documents {
namespace {

constexpr std::string_view FILE_HEADER = "diff --git ";

// Decimal digits of any script to their exact integer.
core::Json integer(std::string_view digits) {
  std::string ascii;
  ascii.reserve(digits.size());
  for (std::size_t pos = 0; pos < digits.size();) {
    int value = core::pychars::decimal_value(core::text::next(digits, pos));
    if (!(ascii.empty() && value == 0)) {
      ascii.push_back(static_cast<char>('0' + value));
    }
  }
  if (ascii.empty()) {
    return core::Json(0);
  }
  if (ascii.size() <= 18) {
    return core::Json(static_cast<long long>(std::stoll(ascii)));
  }
  return core::Json(core::BigInt::from_decimal(ascii));
}

core::Json count(std::string_view digits) { return digits.empty() ? core::Json(1) : integer(digits); }

core::JsonObject file_record(std::string_view header, std::size_t line) {
  core::JsonObject record;
  record.reserve(3);
  record.insert("header", core::Json(header));
  record.insert("line", core::Json(line));
  record.insert("hunks", core::Json(core::JsonArray{}));
  return record;
}

}  // namespace

core::JsonObject diff_index(std::string_view text) {
  core::JsonArray files;
  std::size_t number = 0;
  core::pychars::for_each_line(text, [&](std::string_view line, std::size_t) {
    ++number;
    if (line.starts_with(FILE_HEADER)) {
      files.push_back(core::Json(file_record(line, number)));
      return;
    }
    auto match = evidence_views::match_hunk_header(line);
    if (!match) {
      return;
    }
    if (files.empty()) {
      files.push_back(core::Json(file_record("", 1)));
    }
    core::JsonObject hunk;
    hunk.reserve(6);
    hunk.insert("source_line", core::Json(number));
    hunk.insert("old_start", integer(match->old_start));
    hunk.insert("old_count", count(match->old_count));
    hunk.insert("new_start", integer(match->new_start));
    hunk.insert("new_count", count(match->new_count));
    hunk.insert("context", core::Json(line.substr(match->begin, match->end - match->begin)));
    files.back().as_object().at("hunks").as_array().push_back(core::Json(std::move(hunk)));
  });
  core::JsonObject index;
  index.reserve(2);
  index.insert("files", core::Json(std::move(files)));
  index.insert("exact_source_required_for_patch", core::Json(true));
  return index;
}

}  // namespace brindlecoast::service::optimizer::documents
