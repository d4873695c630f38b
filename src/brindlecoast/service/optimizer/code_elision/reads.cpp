// The read results of coding-agent clients: the numbered lines of a file and
// the client's own text around them, told apart exactly so that the lines can
// be elided and the rest kept byte for byte.
//
// Only forms seen from the clients are recognised, and only whole: a head or
// tail that differs in any byte leaves the text to the ordinary paths, which
// then see no rendering and leave it alone.

#include <cstdint>
#include <optional>
#include <string_view>

#include "brindlecoast/service/optimizer/code_elision.hpp"
#include "brindlecoast/service/optimizer/code_elision/gutter.hpp"

namespace brindlecoast::service::optimizer::code_elision {

namespace {

constexpr std::string_view kReminderOpen = "<system-reminder>";
constexpr std::string_view kReminderClose = "</system-reminder>";

// The run of numbered lines that starts `text`, each line ended by a line
// feed or the text's end.
struct Run {
  std::size_t end = 0;         // just past the last line of the run (its line feed included)
  std::size_t lines = 0;       // lines in the run
  std::size_t numbered = 0;    // lines of the run that carry a number
  std::int64_t first = 0;      // the first number
  std::int64_t last = 0;       // the last number
  std::size_t last_begin = 0;  // where the run's last line begins
  bool last_bare = false;      // the last line is its number and separator alone, unpadded
};

// Strict: every line numbered, one more than the line before. Lenient: lines
// with an empty gutter (a marker's) between numbered ones, numbers rising.
Run numbered_run(std::string_view text, std::string_view separator, bool strict) {
  Run run;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t feed = text.find('\n', begin);
    const std::size_t end = feed == std::string_view::npos ? text.size() : feed;
    const std::string_view line = text.substr(begin, end - begin);
    const std::optional<detail::LineGutter> g = detail::line_gutter(line, separator);
    if (!g) break;
    if (g->digits > 0) {
      if (run.numbered > 0 && (strict ? g->number != run.last + 1 : g->number <= run.last)) break;
      if (run.numbered == 0) run.first = g->number;
      run.last = g->number;
      ++run.numbered;
    } else if (strict) {
      break;
    }
    ++run.lines;
    run.last_begin = begin;
    run.last_bare = g->digits > 0 && g->blanks == 0 && g->content == line.size();
    run.end = feed == std::string_view::npos ? text.size() : feed + 1;
    if (feed == std::string_view::npos) break;
    begin = feed + 1;
  }
  return run;
}

// A body a gutter reading accepts: two lines at least, one of them numbered.
bool is_body(const Run& run) { return run.lines >= 2 && run.numbered > 0; }

// The ASCII decimal number that starts `s` at `pos`, moving `pos` past it.
std::optional<std::int64_t> number_at(std::string_view s, std::size_t& pos) {
  const std::size_t start = pos;
  std::int64_t value = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    if (pos - start >= 18) return std::nullopt;
    value = value * 10 + (s[pos] - '0');
    ++pos;
  }
  if (pos == start) return std::nullopt;
  return value;
}

bool literal_at(std::string_view s, std::size_t& pos, std::string_view what) {
  if (s.substr(pos, what.size()) != what) return false;
  pos += what.size();
  return true;
}

// Whether `rest` is one appended reminder: it opens the block and the text
// ends with the block's close, with at most a line feed after it.
bool is_reminder(std::string_view rest) {
  if (!rest.starts_with(kReminderOpen)) return false;
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  return rest.size() >= kReminderOpen.size() + kReminderClose.size() && rest.ends_with(kReminderClose);
}

// Claude Code 2.1.351's Read result: the file's lines as "N\t<line>" joined
// by line feeds, with no line feed after the last. A file that ends in a line
// feed shows one more, empty line "N\t" (seen in every capture). A reminder
// appended to the result comes after "\n\n", with the lines' end trimmed of
// white space, so that their empty last line reads "N" (seen in a user's
// session as "460\t\n461\n\n<system-reminder>...").
std::optional<ReadResult> claude_code_read(std::string_view text, bool strict) {
  const Run run = numbered_run(text, detail::TAB_GUTTER, strict);
  if (run.lines == 0) return std::nullopt;
  if (run.end == text.size()) {
    // All lines numbered: a tail only when the last is the empty line after
    // the file's final line feed.
    if (text.ends_with('\n') || !run.last_bare) return std::nullopt;
    Run body = run;
    --body.lines;
    --body.numbered;
    if (!is_body(body)) return std::nullopt;
    return ReadResult{text.substr(0, 0), text.substr(0, run.last_begin), text.substr(run.last_begin),
                      detail::TAB_GUTTER};
  }
  if (!is_body(run)) return std::nullopt;
  const std::string_view rest = text.substr(run.end);
  std::size_t pos = 0;
  if (rest.starts_with('\n')) {
    // The last line had content; the blank line before the reminder follows.
    pos = 1;
  } else {
    // The bare number of the trimmed empty last line.
    const std::optional<std::int64_t> number = number_at(rest, pos);
    if (!number || (strict ? *number != run.last + 1 : *number <= run.last)) return std::nullopt;
    if (!literal_at(rest, pos, "\n\n")) return std::nullopt;
  }
  if (!is_reminder(rest.substr(pos))) return std::nullopt;
  return ReadResult{text.substr(0, 0), text.substr(0, run.end), rest, detail::TAB_GUTTER};
}

// opencode 1.19.5's notice after the lines of a read, "(...)" on a line of its
// own, from its read tool's three outcomes (the first seen in every capture,
// the others in reads with offset and limit): the end of the file, more
// lines to read, or the output's byte cap reached. Strict: its numbers are
// the lines' own.
bool opencode_notice(std::string_view line, const Run& run, bool strict) {
  std::size_t pos = 0;
  if (literal_at(line, pos, "(End of file - total ")) {
    const std::optional<std::int64_t> total = number_at(line, pos);
    return total && literal_at(line, pos, " lines)") && pos == line.size() && (!strict || *total == run.last);
  }
  const bool capped = literal_at(line, pos, "(Output capped at ");
  if (capped) {
    if (!number_at(line, pos) || !literal_at(line, pos, " KB. ")) return false;
  } else if (!literal_at(line, pos, "(")) {
    return false;
  }
  if (!literal_at(line, pos, "Showing lines ")) return false;
  const std::optional<std::int64_t> from = number_at(line, pos);
  if (!from || !literal_at(line, pos, "-")) return false;
  const std::optional<std::int64_t> to = number_at(line, pos);
  if (!to) return false;
  std::optional<std::int64_t> total;
  if (!capped && (!literal_at(line, pos, " of ") || !(total = number_at(line, pos)))) return false;
  if (!literal_at(line, pos, ". Use offset=")) return false;
  const std::optional<std::int64_t> next = number_at(line, pos);
  if (!next || !literal_at(line, pos, " to continue.)") || pos != line.size()) return false;
  if (!strict) return true;
  return *from == run.first && *to == run.last && *next == *to + 1 && (!total || *to < *total);
}

// The suffix opencode's read tool gives a line longer than it shows.
bool has_cut_line(std::string_view body) {
  constexpr std::string_view kCut = "... (line truncated to ";
  for (std::size_t at = body.find(kCut); at != std::string_view::npos; at = body.find(kCut, at + 1)) {
    std::size_t pos = at + kCut.size();
    if (number_at(body, pos) && literal_at(body, pos, " chars)") && (pos == body.size() || body[pos] == '\n')) {
      return true;
    }
  }
  return false;
}

// opencode 1.19.5's read result: "<path>P</path>", "<type>file</type>" and
// "<content>" lines, the file's lines as "N: <line>" joined by line feeds, a
// blank line, the notice, "</content>", and, when the read brought
// instruction files along, "\n\n<system-reminder>\n...\n</system-reminder>".
std::optional<ReadResult> opencode_read(std::string_view text, bool strict) {
  if (!text.starts_with("<path>")) return std::nullopt;
  const std::size_t feed = text.find('\n');
  if (feed == std::string_view::npos || !text.substr(0, feed).ends_with("</path>")) return std::nullopt;
  std::size_t head_end = feed + 1;
  if (!literal_at(text, head_end, "<type>file</type>\n<content>\n")) return std::nullopt;
  const std::string_view lines = text.substr(head_end);
  const Run run = numbered_run(lines, detail::COLON_GUTTER, strict);
  // The lines end where the blank line before the notice begins.
  if (!is_body(run) || run.end >= lines.size()) return std::nullopt;
  const std::string_view body = lines.substr(0, run.end);
  const std::string_view tail = lines.substr(run.end);
  if (!tail.starts_with('\n')) return std::nullopt;
  const std::size_t notice_end = tail.find('\n', 1);
  if (notice_end == std::string_view::npos || !opencode_notice(tail.substr(1, notice_end - 1), run, strict)) {
    return std::nullopt;
  }
  std::size_t pos = notice_end + 1;
  if (!literal_at(tail, pos, "</content>")) return std::nullopt;
  if (pos != tail.size()) {
    const std::string_view reminder = tail.substr(pos);
    if (!reminder.starts_with("\n\n<system-reminder>\n") || !reminder.ends_with("\n</system-reminder>")) {
      return std::nullopt;
    }
  }
  if (strict && has_cut_line(body)) return std::nullopt;
  return ReadResult{text.substr(0, head_end), body, tail, detail::COLON_GUTTER};
}

}  // namespace

std::optional<ReadResult> split_read_result(std::string_view text, bool strict) {
  if (std::optional<ReadResult> read = opencode_read(text, strict)) return read;
  return claude_code_read(text, strict);
}

}  // namespace brindlecoast::service::optimizer::code_elision
