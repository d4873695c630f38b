// The report as the command prints it, and the operators' notice text.

#include <cmath>
#include <cstdlib>

#include "brindlecoast/core/pychars.hpp"
#include "pelmora_shell/price_sync.hpp"

namespace pelmora_shell::price_sync {

namespace {

// A double as Python's str() writes it: the shortest text that reads back,
// "15.0" for a whole number, "inf" and "nan" for what JSON cannot hold.
std::string number_text(double value) {
  // Both tests come before format_double, which therefore gets finite values only.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return core::format_double(value);
}

// An infinite or NaN price goes out as a quoted string such as "inf", so a reader of the report
// must accept a string where a number normally stands.
core::Json number_json(double value) { return std::isfinite(value) ? core::Json(value) : core::Json(number_text(value)); }

// A missing value becomes null, which keeps it apart from a real price or change of 0.
core::Json optional_json(const std::optional<double>& value) {
  return value ? number_json(*value) : core::Json(nullptr);
}

core::Json changes_json(const std::vector<Change>& changes) {
  core::JsonArray out;
  out.reserve(changes.size());
  for (const Change& c : changes) {
    out.push_back(core::Json::object({{"model", c.model},
                                      {"input", number_json(c.input)},
                                      {"was", optional_json(c.was)},
                                      {"change", optional_json(c.change)},
                                      {"cross_check", optional_json(c.cross_check)},
                                      {"note", c.note}}));
  }
  return core::Json(std::move(out));
}

}  // namespace

// The two counts are copied from the report's own fields, not taken from the lists here, so they
// are right only once run() has set them at its end.
core::Json to_json(const Report& report) {
  core::JsonArray errors(report.errors.begin(), report.errors.end());
  return core::Json::object({{"at", number_json(report.at)},
                             {"applied", changes_json(report.applied)},
                             {"pending", changes_json(report.pending)},
                             {"unchanged", report.unchanged},
                             {"errors", core::Json(std::move(errors))},
                             {"applied_n", report.applied_n},
                             {"pending_n", report.pending_n}});
}

std::string report_text(const Report& report) {
  core::DumpOptions options;
  options.indent = 2;
  options.ensure_ascii = true;
  options.item_separator = ",";
  options.key_separator = ": ";
  return core::dumps(to_json(report), options);
}

std::vector<std::string> admin_emails() {
  const char* value = std::getenv("PELMORA_ADMIN_EMAILS");
  std::vector<std::string> out;
  if (value == nullptr) return out;
  std::string_view rest = value;
  // Blank pieces are dropped: "one, ,two" gives "one" and "two". The last piece has no comma after
  // it, so substr(0, npos) takes all that is left, and the loop ends only after that piece is
  // stored.
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = core::pychars::strip(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// Applied changes are not mentioned, only pending ones and errors. A pending model read at 3 with
// no earlier price gives "input $3.0/M (was None)".
std::string notice_text(const Report& report) {
  std::string body = "Pelmora price sync\n\n";
  for (const Change& c : report.pending) {
    body += "- waiting for approval: " + c.model + " input $" + number_text(c.input) + "/M (was " +
            (c.was ? number_text(*c.was) : std::string("None")) + "): " + c.note + "\n";
  }
  for (const std::string& error : report.errors) body += "- could not read: " + error + "\n";
  body += "\nApprove or reject on the server: pelmora-price-sync pending | approve ID | reject ID\n";
  return body;
}

}  // namespace pelmora_shell::price_sync
