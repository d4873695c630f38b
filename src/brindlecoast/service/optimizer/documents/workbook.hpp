#pragma once
// The spreadsheet workbook reader: an Office Open XML workbook (SpreadsheetML
// parts in a ZIP archive) read from memory into every sheet's cells with
// their stored values. Nothing is calculated or run: a formula is its text
// beside the cached value the file holds, and only the shared strings, the
// workbook's relationships, the workbook part and the sheet parts are read.
//
// The archive is bounded before anything is inflated: at most
// WORKBOOK_MAX_MEMBERS members whose declared uncompressed sizes (ZIP64
// included) add up to at most WORKBOOK_MAX_EXPANDED bytes, read from the
// central directory. A member is read only when stored or deflated and not
// encrypted, never past its declared size, and must match its CRC-32.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::optimizer::documents {

inline constexpr std::uint64_t WORKBOOK_MAX_EXPANDED = 20000000;
inline constexpr std::size_t WORKBOOK_MAX_MEMBERS = 2000;
// The most bytes of cell text (values and formulas) one view may hold. A
// cell copies its shared string, and an inline string holds the texts of
// everything below it, so without a bound a few megabytes of cells that
// point at one long string, or inline strings nested in one another, would
// ask for terabytes. Beyond it the read fails with "expanded workbook limit".
inline constexpr std::uint64_t WORKBOOK_MAX_CELL_TEXT = 4 * WORKBOOK_MAX_EXPANDED;

// {"kind": "workbook", "sheets": [{"name", "state", "cells": [{"address",
// "type", "raw_or_cached", "formula", "style_index"}]}], "display_values":
// "not_calculated", "macros_executed": false} of the XLSX bytes `raw`.
// Refusals: InvalidValue "expanded workbook limit", "duplicate ZIP members",
// "invalid sheet relationship", "bad shared string" (and an unreadable
// shared-string index); XmlError from xml() ("XML entities forbidden", syntax
// errors); ZipError for an archive that cannot be read; MissingKey naming a
// required part, attribute or relationship that is absent.
core::Json workbook(std::string_view raw);

}  // namespace brindlecoast::service::optimizer::documents
