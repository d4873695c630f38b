// The workbook reader on libzip and the guarded XML parser.

#include "brindlecoast/service/optimizer/documents/workbook.hpp"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/documents/failures.hpp"
#include "brindlecoast/service/optimizer/documents/markup.hpp"

namespace brindlecoast::service::optimizer::documents {

namespace {

using core::Json;
using core::JsonArray;
using core::JsonObject;

constexpr std::string_view kMain = "{http://schemas.openxmlformats.org/spreadsheetml/2006/main}";
constexpr std::string_view kRelationshipId = "{http://schemas.openxmlformats.org/officeDocument/2006/relationships}id";
constexpr std::string_view kSharedStrings = "xl/sharedStrings.xml";
constexpr std::string_view kRelationships = "xl/_rels/workbook.xml.rels";
constexpr std::string_view kWorkbook = "xl/workbook.xml";

std::string main_name(std::string_view local) { return std::string(kMain) + std::string(local); }

// An archive opened from memory, discarded on every path out.
class Archive {
 public:
  explicit Archive(std::string_view raw) {
    // libzip takes no bytes for an empty archive; they are no archive at all.
    if (raw.empty()) throw ZipError("malformed ZIP archive: not a ZIP archive");
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(raw.data(), raw.size(), 0, &error);
    if (source == nullptr) fail(error);
    // Without ZIP_CHECKCONS: duplicate names are listed, not refused, so the
    // size limits are tested first and our own scan names the duplicates.
    archive_ = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive_ == nullptr) {
      zip_source_free(source);
      fail(error);
    }
    zip_error_fini(&error);
  }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  ~Archive() { zip_discard(archive_); }

  // Checks the declared sizes and the names, then indexes the members.
  void survey() {
    const zip_int64_t count = zip_get_num_entries(archive_, 0);
    if (count < 0) throw ZipError("malformed ZIP archive");
    if (static_cast<std::uint64_t>(count) > WORKBOOK_MAX_MEMBERS) throw core::InvalidValue("expanded workbook limit");
    std::vector<zip_stat_t> stats(static_cast<std::size_t>(count));
    std::uint64_t expanded = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
      zip_stat_t& st = stats[static_cast<std::size_t>(i)];
      zip_stat_init(&st);
      if (zip_stat_index(archive_, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
        throw ZipError(std::string("malformed ZIP archive: ") + zip_strerror(archive_));
      if (st.size > WORKBOOK_MAX_EXPANDED || expanded + st.size > WORKBOOK_MAX_EXPANDED)
        throw core::InvalidValue("expanded workbook limit");
      expanded += st.size;
    }
    for (zip_int64_t i = 0; i < count; ++i) {
      // Names are CP437 unless the entry's flag bit 11 says UTF-8.
      const char* name = zip_get_name(archive_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_STRICT);
      if (name == nullptr) throw ZipError(std::string("malformed ZIP archive: ") + zip_strerror(archive_));
      std::string decoded(name);
      if (!core::text::decode_utf8(decoded)) throw ZipError("malformed ZIP archive: member name is not UTF-8");
      Member member{static_cast<zip_uint64_t>(i), stats[static_cast<std::size_t>(i)]};
      if (!members_.emplace(std::move(decoded), member).second) throw core::InvalidValue("duplicate ZIP members");
    }
  }

  bool contains(std::string_view name) const { return members_.find(std::string(name)) != members_.end(); }

  // The member's bytes; MissingKey naming it when there is none.
  std::string read(std::string_view name) {
    const auto it = members_.find(std::string(name));
    if (it == members_.end()) throw core::MissingKey(std::string(name));
    const zip_stat_t& st = it->second.stat;
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
      throw ZipError("encrypted ZIP member: " + it->first);
    if (!(st.valid & ZIP_STAT_COMP_METHOD) || (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE))
      throw ZipError("unsupported ZIP compression method: " + it->first);
    // Several sheets may name one part, and each reads it again: what is
    // read in all is held to the bound the declared sizes were, or a small
    // workbook.xml could have one large part inflated and parsed thousands
    // of times.
    if (st.size > WORKBOOK_MAX_EXPANDED - read_) throw core::InvalidValue("expanded workbook limit");
    read_ += st.size;
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(zip_fopen_index(archive_, it->second.index, 0),
                                                           &zip_fclose);
    if (!file) throw ZipError("unreadable ZIP member " + it->first + ": " + zip_strerror(archive_));
    // One byte more than declared is asked for and refused: the declared
    // size is what the limit counted, and inflation never runs past it.
    std::string data(static_cast<std::size_t>(st.size) + 1, '\0');
    std::size_t total = 0;
    while (total < data.size()) {
      const zip_int64_t got = zip_fread(file.get(), data.data() + total, data.size() - total);
      if (got < 0) throw ZipError("unreadable ZIP member " + it->first + ": " + zip_file_strerror(file.get()));
      if (got == 0) break;
      total += static_cast<std::size_t>(got);
    }
    if (total != st.size) throw ZipError("ZIP member size differs from its declared size: " + it->first);
    data.resize(total);
    const uLong crc = crc32_z(crc32_z(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()), data.size());
    if (!(st.valid & ZIP_STAT_CRC) || crc != st.crc) throw ZipError("bad CRC-32 for ZIP member " + it->first);
    return data;
  }

 private:
  [[noreturn]] static void fail(zip_error_t& error) {
    std::string message = std::string("malformed ZIP archive: ") + zip_error_strerror(&error);
    zip_error_fini(&error);
    throw ZipError(message);
  }

  struct Member {
    zip_uint64_t index;
    zip_stat_t stat;
  };
  zip_t* archive_ = nullptr;
  std::unordered_map<std::string, Member> members_;
  std::uint64_t read_ = 0;  // declared bytes of the members read so far
};

std::string required(const XmlTree& tree, XmlTree::Node node, std::string_view name) {
  const auto value = tree.attribute(node, name);
  if (!value) throw core::MissingKey(std::string(name));
  return std::string(*value);
}

// The texts of every `t` element of a tree joined in document order, with
// where each one ends. Elements are numbered in document order, so the `t`
// elements below any element are one run of them and their texts one slice:
// nested inline strings cost no rescan of what lies below them.
class Runs {
 public:
  Runs(const XmlTree& tree, const std::string& t) : tree_(tree) {
    for (XmlTree::Node n = 0; n < tree.size(); ++n) {
      if (tree.name(n) != t) continue;
      joined_ += tree.text(n).value_or("");
      nodes_.push_back(n);
      ends_.push_back(joined_.size());
    }
  }

  std::string_view below(XmlTree::Node node) const {
    const auto first = std::upper_bound(nodes_.begin(), nodes_.end(), node) - nodes_.begin();
    const auto last = std::upper_bound(nodes_.begin(), nodes_.end(), tree_.last_descendant(node)) - nodes_.begin();
    const std::size_t begin = first == 0 ? 0 : ends_[static_cast<std::size_t>(first) - 1];
    const std::size_t end = last == 0 ? 0 : ends_[static_cast<std::size_t>(last) - 1];
    return std::string_view(joined_).substr(begin, end - begin);
  }

 private:
  const XmlTree& tree_;
  std::vector<XmlTree::Node> nodes_;
  std::vector<std::size_t> ends_;
  std::string joined_;
};

// A shared-string index written as Python's int() reads one in ASCII: white
// space around it, a sign, digits with single underscores between them.
// Nothing when it is not an integer; SIZE_MAX for one beyond any table.
std::optional<std::size_t> index_of(std::string_view value) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); };
  while (!value.empty() && space(value.front())) value.remove_prefix(1);
  while (!value.empty() && space(value.back())) value.remove_suffix(1);
  bool negative = false;
  if (!value.empty() && (value[0] == '+' || value[0] == '-')) {
    negative = value[0] == '-';
    value.remove_prefix(1);
  }
  if (value.empty() || value.front() == '_' || value.back() == '_') return std::nullopt;
  std::size_t result = 0;
  bool zero = true;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '_') {
      if (value[i + 1] == '_') return std::nullopt;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    if (c != '0') zero = false;
    result = result > (SIZE_MAX - 9) / 10 ? SIZE_MAX : result * 10 + static_cast<std::size_t>(c - '0');
  }
  if (negative && !zero) return SIZE_MAX;
  return result;
}

Json nullable(std::optional<std::string_view> text) { return text ? Json(*text) : Json(nullptr); }

// Counts the cell text a view takes on, refusing past the bound before the
// text is copied.
class CellText {
 public:
  void take(std::size_t bytes) {
    if (bytes > WORKBOOK_MAX_CELL_TEXT - used_) throw core::InvalidValue("expanded workbook limit");
    used_ += bytes;
  }

 private:
  std::uint64_t used_ = 0;
};

JsonArray cells_of(const XmlTree& sheet, const std::vector<std::string>& shared, CellText& budget) {
  const std::string sheet_data = main_name("sheetData"), row = main_name("row"), c = main_name("c"),
                    v = main_name("v"), f = main_name("f");
  const Runs inline_runs(sheet, main_name("t"));
  JsonArray cells;
  for (const XmlTree::Node data : sheet.descendants(sheet.root(), sheet_data)) {
    for (XmlTree::Node r = sheet.first_child(data); r != XmlTree::NONE; r = sheet.next_sibling(r)) {
      if (sheet.name(r) != row) continue;
      for (XmlTree::Node cell = sheet.first_child(r); cell != XmlTree::NONE; cell = sheet.next_sibling(cell)) {
        if (sheet.name(cell) != c) continue;
        const XmlTree::Node value_node = sheet.child(cell, v);
        std::string_view value = value_node == XmlTree::NONE ? std::string_view() : sheet.text(value_node).value_or("");
        const std::string type(sheet.attribute(cell, "t").value_or("n"));
        if (type == "s") {
          const auto index = index_of(value);
          if (!index) throw core::InvalidValue("invalid shared string index");
          if (*index >= shared.size()) throw core::InvalidValue("bad shared string");
          value = shared[*index];
        } else if (type == "inlineStr") {
          value = inline_runs.below(cell);
        }
        const XmlTree::Node formula_node = sheet.child(cell, f);
        const std::optional<std::string_view> formula =
            formula_node == XmlTree::NONE ? std::nullopt : std::optional(sheet.text(formula_node).value_or(""));
        budget.take(value.size() + (formula ? formula->size() : 0));
        JsonObject record;
        record.reserve(5);
        record.insert("address", Json(required(sheet, cell, "r")));
        record.insert("type", Json(type));
        record.insert("raw_or_cached", Json(value));
        record.insert("formula", nullable(formula));
        record.insert("style_index", nullable(sheet.attribute(cell, "s")));
        cells.emplace_back(std::move(record));
      }
    }
  }
  return cells;
}

// The sheet part a relationship target names: a leading slash is rooted at
// the archive, anything else lies under "xl/"; nothing else is normalised.
std::string sheet_member(std::string target) {
  if (!target.empty() && target[0] == '/') {
    const std::size_t first = target.find_first_not_of('/');
    target.erase(0, first == std::string::npos ? target.size() : first);
  } else {
    target = "xl/" + target;
  }
  bool climbs = false;
  for (std::size_t from = 0;;) {
    const std::size_t slash = target.find('/', from);
    if (std::string_view(target).substr(from, slash == std::string::npos ? std::string::npos : slash - from) == "..")
      climbs = true;
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  if (climbs || target.rfind("xl/", 0) != 0) throw core::InvalidValue("invalid sheet relationship");
  return target;
}

}  // namespace

Json workbook(std::string_view raw) {
  Archive archive(raw);
  archive.survey();

  std::vector<std::string> shared;
  if (archive.contains(kSharedStrings)) {
    const XmlTree tree = xml(archive.read(kSharedStrings));
    const std::string si = main_name("si");
    const Runs runs(tree, main_name("t"));
    for (XmlTree::Node item = tree.first_child(tree.root()); item != XmlTree::NONE; item = tree.next_sibling(item)) {
      if (tree.name(item) == si) shared.emplace_back(runs.below(item));
    }
  }

  std::map<std::string, std::string, std::less<>> targets;
  {
    const XmlTree tree = xml(archive.read(kRelationships));
    for (XmlTree::Node rel = tree.first_child(tree.root()); rel != XmlTree::NONE; rel = tree.next_sibling(rel)) {
      if (tree.attribute(rel, "TargetMode") == "External") continue;
      std::string id = required(tree, rel, "Id");
      targets.insert_or_assign(std::move(id), required(tree, rel, "Target"));
    }
  }

  JsonArray sheets;
  CellText budget;
  const XmlTree book = xml(archive.read(kWorkbook));
  const std::string sheets_name = main_name("sheets"), sheet_name = main_name("sheet");
  for (XmlTree::Node list = book.first_child(book.root()); list != XmlTree::NONE; list = book.next_sibling(list)) {
    if (book.name(list) != sheets_name) continue;
    for (XmlTree::Node sheet = book.first_child(list); sheet != XmlTree::NONE; sheet = book.next_sibling(sheet)) {
      if (book.name(sheet) != sheet_name) continue;
      const std::string rid = required(book, sheet, kRelationshipId);
      const auto target = targets.find(rid);
      if (target == targets.end()) throw core::MissingKey(rid);
      const XmlTree part = xml(archive.read(sheet_member(target->second)));
      JsonArray cells = cells_of(part, shared, budget);
      JsonObject record;
      record.reserve(3);
      record.insert("name", Json(required(book, sheet, "name")));
      record.insert("state", Json(book.attribute(sheet, "state").value_or("visible")));
      record.insert("cells", Json(std::move(cells)));
      sheets.emplace_back(std::move(record));
    }
  }

  JsonObject view;
  view.reserve(4);
  view.insert("kind", Json("workbook"));
  view.insert("sheets", Json(std::move(sheets)));
  view.insert("display_values", Json("not_calculated"));
  view.insert("macros_executed", Json(false));
  return Json(std::move(view));
}

}  // namespace brindlecoast::service::optimizer::documents
