#pragma once
// The benchmark's words and reports, each a pure function of the completed
// summary record (summary.hpp plus what the command adds: "per_agent",
// "longest", "picked", "optimization", "replay_seconds", "repo", "billing",
// "verdict"): the money wording and the verdict, the billing, headroom and
// caveat lines, the full report and the brief one. A report is its lines
// joined by single line feeds, none after the last.
//
// Every amount is US dollars at list prices whatever the summary's currency;
// the billing lines say whether that is money back or headroom before a
// subscription's usage limits.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "brindlecoast/core/json.hpp"

namespace pelmora_shell::benchmark {

// The agents whose sessions the benchmark replays, in the agent table's
// order: "claude", "codex".
const std::vector<std::string_view>& agent_order();
// "Claude Code" and "Codex"; an unknown key comes back as it is.
std::string_view agent_name(std::string_view agent);

// ---- Money and verdict ----------------------------------------------------

// "$" then the amount with comma groups: no decimals from 100 on, else two;
// a minus sign after the dollar sign. `currency` changes nothing.
std::string money(double usd, std::string_view currency = "USD");
std::string about(double usd, std::string_view currency = "USD");
// Whether a plan is worth paying for at this volume, in one line.
std::string verdict(const brindlecoast::core::Json& s);

// ---- Billing, headroom and caveats ----------------------------------------

std::string headroom_line(const brindlecoast::core::Json& s);
std::vector<std::string> billing_lines(const brindlecoast::core::Json& s);
std::vector<std::string> caveats(const brindlecoast::core::Json& s, bool everything);

// ---- Full report ------------------------------------------------------------

std::string _pct(double v);
std::string _millions(double n);

struct Picked {
  std::string project;
  std::string date;
  double largest_context = 0;
};
std::vector<std::string> agent_lines(std::string_view name, const brindlecoast::core::Json& a,
                                     std::string_view currency, const std::vector<Picked>& picked,
                                     const brindlecoast::core::Json& longest_count);
std::string render(const brindlecoast::core::Json& s, const std::optional<std::string>& repo,
                   std::string_view profile, bool everything = false);

// ---- Brief report -----------------------------------------------------------

std::string _tokens(double n);
std::string _sources_phrase(const brindlecoast::core::Json* sources);
std::string render_brief(const brindlecoast::core::Json& s, const std::optional<std::string>& repo,
                         bool everything = false);

}  // namespace pelmora_shell::benchmark
