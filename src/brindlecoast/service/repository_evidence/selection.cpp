// Evidence bundles: symbols ranked against a query, their ties, packed to a
// token budget.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/rooted.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/code.hpp"
#include "brindlecoast/service/optimizer/pyast.hpp"
#include "brindlecoast/service/repository_evidence.hpp"
#include "brindlecoast/service/repository_evidence/bundle_tokens.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"

namespace brindlecoast::service::repository_evidence {

namespace code = optimizer::code;
using core::InvalidValue;
using core::Json;
using core::JsonArray;
using core::JsonObject;

namespace {

constexpr std::size_t kMaxChunkBytes = code::kMaxRangeBytes;
// Tokens held back while packing, because the text measured there still lacks the "reason" and
// "estimated_tokens" members and shows an omitted count of 0.
constexpr std::size_t kPackingReserve = 32;
// Added to the final count to cover the "estimated_tokens" member, which cannot be in the text
// when that text is counted.
constexpr std::size_t kEstimateReserve = 16;

bool word_start(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool word_char(char c) noexcept { return word_start(c) || (c >= '0' && c <= '9'); }

// The matches of [A-Za-z_][A-Za-z0-9_]* in `text`, sorted and distinct,
// less `own`.
std::vector<std::string_view> identifiers(std::string_view text, std::string_view own) {
  // The results are views into `text`, so its storage must outlive them and stay put. A leading
  // digit is stepped over rather than ending the word: "2x" yields "x".
  std::vector<std::string_view> out;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    if (!word_start(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < n && word_char(text[j])) ++j;
    const std::string_view word = text.substr(i, j - i);
    if (word != own) out.push_back(word);
    i = j;
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool is_import(std::string_view kind) noexcept {
  return kind == "Import" || kind == "ImportFrom" || kind == "import_statement" || kind == "import_declaration" ||
         kind == "use_declaration";
}

bool is_budget_integer(const Json& value, std::int64_t low, std::int64_t high) {
  return value.is_int64() && value.as_int() >= low && value.as_int() <= high;
}

// Query terms as indices, for sets of matched terms per symbol.
class QueryTerms {
 public:
  // Each distinct query word gets its position in sorted order as its index, and the scoring in
  // select() uses that index to address its frequency table.
  explicit QueryTerms(std::string_view query) {
    std::unordered_set<std::string> found = terms(query);
    words_.assign(found.begin(), found.end());
    // A fixed order, so that a symbol's weights are summed the same way on
    // every run.
    std::sort(words_.begin(), words_.end());
    for (std::size_t i = 0; i < words_.size(); ++i) index_.emplace(words_[i], i);
  }
  std::size_t size() const noexcept { return words_.size(); }
  // The indices of the query terms among the words of `text`, ascending.
  std::vector<std::uint16_t> matched(std::string_view text) const {
    // terms() returns a set, so an index appears at most once however often the word occurs. For
    // the query "parse config file" the indices are config 0, file 1, parse 2, and the text
    // "parseFile(file)" gives 1 and 2. The 16-bit cast holds only for up to 65,536 distinct query
    // terms, which matters if kMaxQueryChars is raised.
    std::vector<std::uint16_t> out;
    if (words_.empty()) return out;
    for (const std::string& word : terms(text)) {
      auto it = index_.find(word);
      if (it != index_.end()) out.push_back(static_cast<std::uint16_t>(it->second));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::vector<std::string> words_;
  std::unordered_map<std::string, std::size_t> index_;
};

// One indexed symbol with its match counts. `path` borrows a string from the entry list in
// select(), so that list must not change while these records are in use.
struct Working {
  code::Symbol symbol;
  const std::string* path = nullptr;
  std::string content;
  std::vector<std::uint16_t> word_hits;  // query terms among `terms` of the content
  std::size_t name_hits = 0;             // query terms among `terms` of the name
  std::size_t path_hits = 0;             // query terms among `terms` of the path
  bool test = false;
  // Filled only once the vector of records is complete: a short string may keep its characters
  // inside the object, so moving the record would leave these views dangling.
  std::vector<std::string_view> refs;  // into content, sorted
  double score = 0;
};

// Binary search, so the list must be sorted as identifiers() leaves it.
bool holds(const std::vector<std::string_view>& sorted, std::string_view name) {
  return std::binary_search(sorted.begin(), sorted.end(), name);
}

JsonObject chunk_of(const Working& s, const std::string& revision, std::string_view reason) {
  JsonObject chunk;
  chunk.reserve(9);
  chunk.insert("path", Json(*s.path));
  chunk.insert("name", Json(s.symbol.name));
  chunk.insert("kind", Json(s.symbol.kind));
  chunk.insert("line", Json(s.symbol.line));
  chunk.insert("start_byte", Json(static_cast<long long>(s.symbol.start_byte)));
  chunk.insert("end_byte", Json(static_cast<long long>(s.symbol.end_byte)));
  chunk.insert("content", Json(s.content));
  chunk.insert("revision", Json(revision));
  chunk.insert("reason", Json(reason));
  return chunk;
}

// The entry's components for the escape check; a path whose components
// hold one that excludes it, or whose suffix names no language, is skipped.
std::string_view language_for(const core::RelativePath& parts, std::string_view entry) {
  // Whole components are compared, so "src/build/x.py" is skipped but "src/build.py" is not. Both
  // causes of a skip give the same empty result.
  for (const std::string& part : parts.parts) {
    if (skipped_component(part)) return {};
  }
  return language_of_suffix(suffix_of(entry));
}

}  // namespace

// Control runs in one pass: validate the options, choose and index files, score each symbol, take
// the best as seeds, add symbols related to each seed, then pack chunks greedily in that order.
// Files that cannot be indexed are only counted, but an escaping path or an exceeded repository or
// symbol budget ends the call with InvalidValue. A root that cannot be resolved gives IoFailure.
Json select(const std::string& root, const Json& query, const SelectOptions& options) {
  if (!query.is_string()) throw InvalidValue("bounded query required");
  const std::string& text = query.as_string();
  if (core::pychars::strip(text).empty() || core::text::length(text) > kMaxQueryChars) {
    throw InvalidValue("bounded query required");
  }
  if (!is_budget_integer(options.max_tokens, 512, 32'000)) throw InvalidValue("invalid token budget");
  if (!is_budget_integer(options.max_files, 1, 256)) throw InvalidValue("invalid file budget");
  const auto max_tokens = static_cast<std::size_t>(options.max_tokens.as_int());
  const auto max_files = static_cast<std::size_t>(options.max_files.as_int());

  char resolved_buf[PATH_MAX];
  if (::realpath(root.c_str(), resolved_buf) == nullptr) {
    throw core::IoFailure(std::string(std::strerror(errno)) + ": '" + root + "'");
  }
  const std::string resolved = resolved_buf;

  std::vector<std::string> listed;
  FileChoice choice;
  const JsonArray* given = nullptr;
  // Without paths, choose_files() picks from the repository listing under the file budget. A
  // caller's own list is never cut to fit: one entry too many is an error, and duplicates count
  // towards the limit.
  if (options.paths.is_null()) {
    choice = choose_files(resolved, source_paths(resolved), text, max_files);
    listed = std::move(choice.chosen);
  } else {
    if (!options.paths.is_array()) throw InvalidValue("invalid paths");
    given = &options.paths.as_array();
    if (given->size() > max_files) throw InvalidValue("invalid paths");
    for (const Json& entry : *given) {
      if (!entry.is_string()) throw InvalidValue("invalid paths");
    }
  }
  std::vector<std::string> entries;
  if (given != nullptr) {
    entries.reserve(given->size());
    for (const Json& entry : *given) entries.push_back(entry.as_string());
  } else {
    entries = std::move(listed);
  }
  // Taken before duplicates are dropped, so a caller who passes "a.py" twice sees 2 files examined
  // and at most 1 indexed.
  const std::size_t files_examined = entries.size();
  // Sorting fixes the order in which symbols are numbered, and dropping equal entries keeps a
  // file's symbols from being indexed and weighted twice. Only identical text counts as a
  // duplicate.
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());

  // ---- Examining files
  const QueryTerms query_terms(text);
  std::vector<Working> symbols;
  // The keys are views into `entries`, which therefore stays untouched from here on.
  std::map<std::string_view, std::string> sources;  // path -> revision
  std::size_t total_bytes = 0;
  std::size_t skipped = 0;
  std::size_t indexed = 0;
  for (const std::string& entry : entries) {
    const core::RelativePath parts = core::split_relative(entry);
    if (!parts.inside()) throw InvalidValue("path escapes root");
    const std::string_view language = language_for(parts, entry);
    if (language.empty()) {
      ++skipped;
      continue;
    }
    const std::string bytes = code::read_repository(resolved, entry);
    // Files that later fail to index still count towards this budget, since they have been read.
    total_bytes += bytes.size();
    if (total_bytes > kMaxRepositoryBytes) throw InvalidValue("repository byte budget exceeded; narrow paths");
    code::Index outline;
    // A file that will not parse is left out and counted as skipped, so one broken source does not
    // cost the caller the bundle. The read above is outside this block, so its errors reach the
    // caller.
    try {
      outline = code::index(bytes, language);
    } catch (const InvalidValue&) {
      ++skipped;
      continue;
    } catch (const optimizer::pyast::SyntaxError&) {
      ++skipped;
      continue;
    } catch (const core::RecursionExhausted&) {
      ++skipped;
      continue;
    }
    ++indexed;
    sources[entry] = outline.source_sha256.empty() ? core::sha256_hex(bytes) : outline.source_sha256;
    const std::unordered_set<std::string> path_words = terms(entry);
    // The whole word "test" must appear in the path: "test_io.py" qualifies, while "tests/io.py"
    // does not, and its symbols then count as tests only if their names start with "test_".
    const bool test_path = path_words.contains("test");
    const std::size_t path_hits = query_terms.matched(entry).size();
    for (code::Symbol& symbol : outline.symbols) {
      if (symbols.size() >= kMaxSymbols) throw InvalidValue("symbol budget exceeded; narrow paths");
      Working w;
      w.path = &entry;
      // Symbol offsets count bytes, so the slice is cut from the raw file before it is decoded.
      w.content = core::text::decode_utf8_strict(std::string_view(bytes).substr(
          symbol.start_byte, symbol.end_byte - symbol.start_byte));
      w.word_hits = query_terms.matched(w.content);
      w.name_hits = query_terms.matched(symbol.name).size();
      w.path_hits = path_hits;
      w.test = test_path || symbol.name.starts_with("test_");
      w.symbol = std::move(symbol);
      symbols.push_back(std::move(w));
    }
  }
  // `refs` point into each record's content, which no longer moves.
  for (Working& w : symbols) w.refs = identifiers(w.content, w.symbol.name);

  // ---- Scoring
  const std::size_t n = symbols.size();
  // For each query term, the number of symbols whose content holds it, not the number of
  // occurrences.
  std::vector<std::size_t> freq(query_terms.size(), 0);
  for (const Working& w : symbols) {
    for (std::uint16_t t : w.word_hits) ++freq[t];
  }
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_name;
  for (std::size_t i = 0; i < n; ++i) {
    Working& w = symbols[i];
    // Keys view the names inside `symbols`, which no longer grows. Indices are added in ascending
    // order, hence by path.
    by_name[w.symbol.name].push_back(i);
    double score = 0;
    for (std::uint16_t t : w.word_hits) {
      // Rarer terms weigh more. With 9 symbols, a term found in 1 of them adds log(1 + 10/2),
      // about 1.79, and one found in all 9 adds log(1 + 10/10), about 0.69. A hit in the name adds
      // 8 and one in the path 2, so the first symbol with one of each scores about 11.79.
      score += std::log(1.0 + static_cast<double>(n + 1) / static_cast<double>(freq[t] + 1));
    }
    score += 8.0 * static_cast<double>(w.name_hits);
    score += 2.0 * static_cast<double>(w.path_hits);
    w.score = score;
  }

  // ---- Ranking and seeds
  std::vector<std::size_t> ranked(n);
  for (std::size_t i = 0; i < n; ++i) ranked[i] = i;
  std::stable_sort(ranked.begin(), ranked.end(), [&](std::size_t a, std::size_t b) {
    const Working& x = symbols[a];
    const Working& y = symbols[b];
    // Scores are compared exactly, which works because equal sets of hits are summed in the same
    // order. Path and then position break ties, so the ranking does not vary between runs.
    if (x.score != y.score) return x.score > y.score;
    if (*x.path != *y.path) return *x.path < *y.path;
    return x.symbol.start_byte < y.symbol.start_byte;
  });
  std::vector<std::size_t> seeds;
  for (std::size_t i : ranked) {
    if (seeds.size() >= kMaxSeeds) break;
    // Every hit adds a positive amount, so a zero score means that no query term matched. If no
    // symbol matches there are no seeds, and the bundle comes out without chunks.
    if (symbols[i].score > 0) seeds.push_back(i);
  }

  // ---- Expansion
  std::vector<std::size_t> ordering;
  std::unordered_map<std::size_t, std::string_view> reasons;
  // The first offer wins, for both place and reason. If the top seed refers to the second seed,
  // the second is listed as "referenced_symbol" and its later "query_match" offer does nothing.
  // Packing follows this order, so the context of a better seed is tried before the next seed.
  const auto offer = [&](std::size_t position, std::string_view reason) {
    if (reasons.emplace(position, reason).second) ordering.push_back(position);
  };
  for (std::size_t s : seeds) {
    const Working& seed = symbols[s];
    offer(s, "query_match");
    for (std::size_t i = 0; i < n; ++i) {
      if (*symbols[i].path == *seed.path && is_import(symbols[i].symbol.kind)) offer(i, "same_file_import");
    }
    for (std::string_view name : seed.refs) {
      auto found = by_name.find(name);
      if (found == by_name.end()) continue;
      // Sorted on a copy, because the preferred order depends on the seed: definitions in its own
      // file come first, then the others by path. The cap below then limits how many symbols one
      // common name can bring in.
      std::vector<std::size_t> named = found->second;
      std::stable_sort(named.begin(), named.end(), [&](std::size_t a, std::size_t b) {
        const bool a_here = *symbols[a].path == *seed.path;
        const bool b_here = *symbols[b].path == *seed.path;
        if (a_here != b_here) return a_here;
        return *symbols[a].path < *symbols[b].path;
      });
      for (std::size_t k = 0; k < named.size() && k < kReferencedPerName; ++k) offer(named[k], "referenced_symbol");
    }
    // Words in `refs` have at least one character, so an empty name could never be found and the
    // scan is spared. Tests are offered in rank order, and since `refs` leaves out a symbol's own
    // name, a test does not match through its own definition.
    if (!seed.symbol.name.empty()) {
      for (std::size_t i : ranked) {
        if (symbols[i].test && holds(symbols[i].refs, seed.symbol.name)) offer(i, "referencing_test");
      }
    }
  }

  // ---- Bundle skeleton
  JsonObject skeleton;
  // "schema", "query" and "chunks" must stay the first three members, in this order, with "chunks"
  // empty: the split point computed below depends on it.
  skeleton.insert("schema", Json(kSchema));
  skeleton.insert("query", query);
  skeleton.insert("chunks", Json(JsonArray()));
  skeleton.insert("files_examined", Json(static_cast<long long>(files_examined)));
  skeleton.insert("indexed_files", Json(static_cast<long long>(indexed)));
  skeleton.insert("symbols_examined", Json(static_cast<long long>(n)));
  skeleton.insert("selection", Json(kSelection));
  skeleton.insert("complete_repository_context", Json(false));
  skeleton.insert("omitted_candidates", Json(0));
  skeleton.insert("skipped_files", Json(static_cast<long long>(skipped)));
  skeleton.insert("recovery", Json(kRecovery));
  // What the listing held but the call did not read, present only when
  // there is such a file: links (never followed), and files past the file
  // budget.
  if (!choice.links.empty()) {
    JsonArray left_out;
    // Only the first few links are named, while the count beside them covers them all.
    for (std::size_t i = 0; i < choice.links.size() && i < kMaxLeftOutNamed; ++i) {
      left_out.emplace_back(Json::object({{"path", Json(choice.links[i])}, {"reason", Json(kLeftOutLink)}}));
    }
    skeleton.insert("left_out", Json(std::move(left_out)));
    skeleton.insert("left_out_count", Json(static_cast<long long>(choice.links.size())));
  }
  if (choice.not_examined > 0) {
    skeleton.insert("files_not_examined", Json(static_cast<long long>(choice.not_examined)));
  }

  // The proposed bundle's text is the skeleton's with the chunks written
  // between its brackets; its halves around them are fixed for the call.
  const std::string empty_text = core::dumps(Json(skeleton));
  const std::string head_object = core::dumps(Json::object({{"schema", Json(kSchema)}, {"query", query}}));
  // Drops the closing brace of the two-member object and adds the 11 characters that open the
  // chunk list. If that object is 26 characters long, the split is at 36, just after the "[", and
  // the second half starts with "]".
  const std::size_t split = head_object.size() - 1 + std::string_view(",\"chunks\":[").size();
  BundleTokens budget(empty_text.substr(0, split), empty_text.substr(split));

  // ---- Packing
  struct Selected {
    std::size_t position;
    std::size_t id;  // in `budget`
    JsonObject chunk;
  };
  std::vector<Selected> selected;
  std::size_t omitted = 0;
  for (std::size_t position : ordering) {
    const Working& s = symbols[position];
    const std::size_t start = s.symbol.start_byte;
    const std::size_t end = s.symbol.end_byte;
    // A symbol whose bytes already lie within a chosen chunk adds nothing new, so it is passed
    // over without counting as omitted.
    const bool enclosed = std::any_of(selected.begin(), selected.end(), [&](const Selected& c) {
      const Working& o = symbols[c.position];
      return *o.path == *s.path && o.symbol.start_byte <= start && o.symbol.end_byte >= end;
    });
    if (enclosed) continue;
    if (end - start > kMaxChunkBytes) {
      ++omitted;
      continue;
    }
    JsonObject chunk = chunk_of(s, sources.at(*s.path), reasons.at(position));
    const std::size_t id = budget.add(core::dumps(Json(chunk)));
    std::vector<std::size_t> proposed_ids;
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < selected.size(); ++i) {
      const Working& o = symbols[selected[i].position];
      // The reverse case: a wider symbol takes the place of chosen chunks that it contains. A
      // class at bytes 100 to 900 replaces its method at 200 to 300, so no bytes are sent twice.
      const bool inside = *o.path == *s.path && start <= o.symbol.start_byte && end >= o.symbol.end_byte;
      if (!inside) {
        kept.push_back(i);
        proposed_ids.push_back(selected[i].id);
      }
    }
    proposed_ids.push_back(id);
    // The swap happens only if the whole proposal fits; otherwise the earlier chunks stay as they
    // were. The loop goes on after a miss, since a smaller candidate further down may still fit.
    if (budget.count(proposed_ids) + kPackingReserve <= max_tokens) {
      std::vector<Selected> next;
      next.reserve(kept.size() + 1);
      for (std::size_t i : kept) next.push_back(std::move(selected[i]));
      next.push_back(Selected{position, id, std::move(chunk)});
      selected = std::move(next);
    } else {
      ++omitted;
    }
  }

  // ---- Finishing
  JsonArray chunks;
  chunks.reserve(selected.size());
  for (Selected& c : selected) chunks.emplace_back(std::move(c.chunk));
  // Must be read before the array is moved into the skeleton.
  const bool any = !chunks.empty();
  skeleton.set("chunks", Json(std::move(chunks)));
  skeleton.set("omitted_candidates", Json(static_cast<long long>(omitted)));
  skeleton.insert("reason", Json(any ? "selected" : "no_match_or_budget"));
  Json bundle(std::move(skeleton));
  const std::size_t estimate = standalone::codec::tokens(core::dumps(bundle)) + kEstimateReserve;
  bundle.as_object().insert("estimated_tokens", Json(static_cast<long long>(estimate)));
  // The finished text is counted again, because packing only limits the chunks. A long query can
  // fill a small budget by itself, and then the call throws even with no chunks chosen.
  if (standalone::codec::tokens(core::dumps(bundle)) > max_tokens) throw InvalidValue("output token budget exceeded");
  return bundle;
}

}  // namespace brindlecoast::service::repository_evidence
