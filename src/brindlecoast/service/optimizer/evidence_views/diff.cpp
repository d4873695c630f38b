// The diff evidence view.

#include <set>
#include <string>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/diff_symbols.hpp"
#include "brindlecoast/service/optimizer/evidence_views.hpp"
#include "brindlecoast/service/optimizer/history_view/view_support.hpp"
#include "brindlecoast/standalone/codec.hpp"

namespace brindlecoast::service::optimizer::evidence_views {

namespace {

using core::Json;
using core::JsonArray;
using core::JsonObject;

constexpr std::string_view kFileHeader = "diff --git ";
constexpr std::string_view kHunkHeader = "@@ ";

// Offsets count code points of the patch and form a half-open range. The end stays 0 until the
// hunk is closed, and the file index is -1 for a hunk met before any file header.
struct Hunk {
  std::int64_t file_index;
  std::string symbol_hint;
  std::int64_t start_char;
  std::string text;
  std::int64_t end_char = 0;
};

// The index is the hunk's position in the whole patch, not among the chosen ones: with hunks 0 and
// 2 selected, the second record still says 2. Grouping and the final record share this form, so
// their indexes agree.
Json hunk_record(std::size_t index, const Hunk& hunk) {
  JsonObject record;
  record.set("index", Json(static_cast<std::int64_t>(index)));
  record.set("file_index", Json(hunk.file_index));
  record.set("symbol_hint", Json(hunk.symbol_hint));
  record.set("start_char", Json(hunk.start_char));
  record.set("text", Json(hunk.text));
  record.set("end_char", Json(hunk.end_char));
  return Json(std::move(record));
}

bool shares(const Json& group, const std::set<std::int64_t>& selected) {
  for (const Json& index : group.as_object().at("hunks").as_array()) {
    if (index.is_int64() && selected.contains(index.as_int())) return true;
  }
  return false;
}

}  // namespace

JsonObject diff_view(const Json& text, const DiffOptions& options) {
  // 1.-3. The arguments.
  if (!text.is_string() || history_view::utf8_size(text.as_string()) > MAX_SOURCE_BYTES) {
    throw core::InvalidValue("patch source limit");
  }
  if (!history_view::integer_within(options.max_tokens, 256, 32000)) throw core::InvalidValue("invalid patch budget");
  if (!options.hunks.is_null()) {
    if (!options.hunks.is_array()) throw core::InvalidValue("invalid hunk selection");
    for (const Json& index : options.hunks.as_array()) {
      // Only the form is checked here, because the number of hunks is not known before the patch
      // is read. A non-negative integer too big for 64 bits passes and is refused later as an
      // unknown hunk.
      if (!index.is_integer() || (index.is_int64() ? index.as_int() < 0 : index.as_bigint().negative())) {
        throw core::InvalidValue("invalid hunk selection");
      }
    }
  }
  const std::string& patch = text.as_string();

  // 4.-5. One pass over the lines.
  JsonArray files;
  std::vector<Hunk> hunks;
  std::optional<Hunk> open;
  std::int64_t file_counter = -1;
  std::int64_t offset = 0;
  // Ends the open hunk at the current offset, so it has to run before the offset moves past the
  // line that ends the hunk. With no hunk open it does nothing.
  const auto close = [&] {
    if (!open) return;
    open->end_char = offset;
    hunks.push_back(*std::move(open));
    // Moving the value out leaves the optional engaged, so without this reset the next call would
    // push a moved-from hunk.
    open.reset();
  };
  for (const std::string_view line : core::pychars::split_lines(patch)) {
    // Lines inside a unified diff hunk begin with a space, "+", "-" or a backslash, so file
    // content that looks like a header does not match either prefix.
    if (line.starts_with(kFileHeader)) {
      close();
      ++file_counter;
      JsonObject header;
      header.set("file_index", Json(file_counter));
      header.set("header", Json(std::string(line)));
      files.emplace_back(std::move(header));
    } else if (line.starts_with(kHunkHeader)) {
      close();
      const std::optional<HunkHeaderMatch> match = match_hunk_header(line);
      if (!match) throw core::InvalidValue("unsupported hunk header");
      open = Hunk{file_counter, std::string(core::pychars::strip(line.substr(match->begin, match->end - match->begin))),
                  offset, std::string(line)};
    } else if (open) {
      open->text += line;
    } else if (!files.empty()) {
      // Lines between a file header and its first hunk, such as "---" and "+++", join that file's
      // header text. Once a hunk is open, the branch above takes them instead.
      files.back().as_object().at("header").as_string() += line;
    } else if (!core::pychars::is_blank(line)) {
      throw core::InvalidValue("git patch header required");
    }
    // Every line moves the offset, including blank ones skipped before the first header. If 100
    // code points precede a hunk of 40, it runs from 100 to 140, even where some characters take
    // several bytes.
    offset += static_cast<std::int64_t>(core::text::length(line));
  }
  // No header follows the last hunk, so it is closed here and ends at the patch's full length.
  close();

  // 6.-7. The chosen hunks.
  std::set<std::int64_t> selected;
  if (options.hunks.is_null()) {
    for (std::size_t i = 0; i < hunks.size(); ++i) selected.insert(static_cast<std::int64_t>(i));
  } else {
    for (const Json& index : options.hunks.as_array()) {
      // The 64-bit test must come first, since the comparison reads the index as an int64. The set
      // drops duplicates and sorts, so a request for 2, 0, 2 yields hunks 0 and 2 in patch order;
      // an empty array selects none.
      if (!index.is_int64() || index.as_int() >= static_cast<std::int64_t>(hunks.size())) {
        throw core::InvalidValue("unknown hunk");
      }
      selected.insert(index.as_int());
    }
  }

  // 9. With revisions: verify every hunk and widen to whole symbol groups.
  std::optional<JsonArray> groups;
  if (!options.sources.is_null()) {
    JsonArray all;
    all.reserve(hunks.size());
    for (std::size_t i = 0; i < hunks.size(); ++i) all.push_back(hunk_record(i, hunks[i]));
    const Json grouped = diff_symbols::group_hunks(patch, Json(std::move(all)), options.sources);
    // Groups may overlap, so passes repeat until one adds nothing. With groups {1,2} and {0,1} and
    // hunk 0 selected, the first pass adds 1, the second adds 2 and the third ends the loop. It
    // terminates because the set only grows and the groups are finite.
    for (bool grew = true; grew;) {
      grew = false;
      for (const Json& group : grouped.as_array()) {
        if (!shares(group, selected)) continue;
        for (const Json& index : group.as_object().at("hunks").as_array()) {
          if (index.is_int64() && selected.insert(index.as_int()).second) grew = true;
        }
      }
    }
    groups.emplace();
    // Filtering waits until the selection has stopped growing; done earlier, it could miss a group
    // reached only through another one.
    for (const Json& group : grouped.as_array()) {
      if (shares(group, selected)) groups->push_back(group);
    }
  }

  // 8. The record.
  JsonArray chosen;
  for (const std::int64_t index : selected) {
    if (index < static_cast<std::int64_t>(hunks.size())) {
      chosen.push_back(hunk_record(static_cast<std::size_t>(index), hunks[static_cast<std::size_t>(index)]));
    }
  }
  const auto omitted = static_cast<std::int64_t>(hunks.size() - chosen.size());
  JsonObject record;
  record.set("schema", Json(std::string(DIFF_SCHEMA)));
  record.set("source_sha256", Json(core::sha256_hex(patch)));
  record.set("files", Json(std::move(files)));
  record.set("hunks", Json(std::move(chosen)));
  record.set("omitted_hunks", Json(omitted));
  // Whether the groups exist, not whether there are any in the list, decides this label, the
  // verified flag and the extra member. With revisions given but nothing selected, the record
  // still carries an empty group list.
  record.set("grouping", Json(std::string(groups ? "verified_source_symbols" : "file_and_supplied_hunk_symbol_hint")));
  record.set("symbol_mapping_verified", Json(groups.has_value()));
  record.set("apply_source", Json(std::string("retrieve_original_patch")));
  record.set("offset_unit", Json(std::string("unicode_codepoints")));
  if (groups) record.set("symbol_groups", Json(*std::move(groups)));

  // 10. One count of the finished record; nothing is trimmed to fit.
  if (standalone::codec::tokens(core::dumps(Json(record))) > static_cast<std::size_t>(options.max_tokens.as_int())) {
    throw core::InvalidValue("patch view exceeds budget; select explicit hunks");
  }
  return record;
}

}  // namespace brindlecoast::service::optimizer::evidence_views
