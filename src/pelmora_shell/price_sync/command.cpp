// The command: listings, decisions and runs over the account service's
// database.

#include <algorithm>
#include <cstdlib>
#include <ostream>

#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "pelmora_shell/price_sync.hpp"

namespace pelmora_shell::price_sync {

namespace {

namespace storage = brindlecoast::service::storage;

std::string price_text(const core::Json& value) { return core::format_double(value.to_double()); }

}  // namespace

// Only the first word selects a listing or a decision. Any other first word, even an unknown one,
// leads to a run, which stays dry unless "--apply" stands somewhere among the words.
int main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  if (!argv.empty() && (argv[0] == "-h" || argv[0] == "--help")) {
    out << "usage: pelmora-price-sync [--apply] | pending | approve ID | reject ID\n\n"
           "The daily price sync over the account service's database (PELMORA_DATABASE_URL): a dry run prints what "
           "would change, --apply records it and mails the operators, pending lists the changes waiting for an "
           "operator, approve and reject decide one.\n\n"
           "options:\n"
           "  -h, --help            show this help message and exit\n"
           "  --apply               record the changes (default: a dry run)\n\n"
           "example:\n"
           "  PELMORA_DATABASE_URL=postgresql://accounts@127.0.0.1/accounts pelmora-price-sync pending\n"
        << std::flush;
    return 0;
  }
  try {
    const char* url = std::getenv("PELMORA_DATABASE_URL");
    // An empty value counts as unset, so no store is opened on an empty URL.
    if (url == nullptr || *url == '\0')
      throw core::InvalidValue("PELMORA_DATABASE_URL is not set: the price sync works on the account service's database");
    const std::string word = argv.empty() ? std::string() : argv[0];
    const bool decision = word == "approve" || word == "reject";
    // A decision without its ID reads and writes nothing, the table
    // included.
    if (decision && argv.size() < 2) throw core::InvalidValue(word + " needs the ID of a pending price");

    storage::Store store(url);
    // The constructor attaches the module, so even a listing or a dry run makes the table when the
    // database lacks it. The sync keeps a reference to its kernel, hence the store is declared
    // first and destroyed last.
    PriceSync sync(store);
    if (word == "pending") {
      for (const core::JsonObject& row : sync.pending()) {
        const core::Json* note = row.find("note");
        out << row.at("id").as_int() << '\t' << row.at("model").as_string() << "\t$" << price_text(row.at("input"))
            << "/M\t" << (note != nullptr && note->is_string() ? note->as_string() : std::string("None")) << '\n';
      }
      out.flush();
      return 0;
    }
    if (decision) {
      const core::JsonObject row = sync.decide(argv[1], word == "approve");
      out << word << "d " << row.at("model").as_string() << " $" << price_text(row.at("input")) << "/M\n";
      out.flush();
      return 0;
    }
    const bool apply = std::find(argv.begin(), argv.end(), "--apply") != argv.end();
    const Report report = sync.run(apply);
    // Mail goes out only after the run has returned, so a run that throws notifies nobody, and
    // neither does a dry run.
    if (apply) _notify(report);
    out << report_text(report) << '\n';
    out.flush();
    // Errors alone do not fail the command: one error with 12 unchanged models gives 0, while one
    // error with nothing applied or unchanged gives 1. Pending changes do not count as success, so
    // one error and 3 pending still gives 1.
    return !report.errors.empty() && report.applied_n == 0 && report.unchanged == 0 ? 1 : 0;
  } catch (const std::exception& e) {
    // Flushed first, so that rows already listed come out ahead of the error message.
    out.flush();
    err << core::text::to_utf8(e.what()) << '\n';
    return 1;
  }
}

}  // namespace pelmora_shell::price_sync
