/*
 * Turns one benchmark summary, a JSON record, into the text a user reads: render builds the long
 * report and render_brief the short one, both by collecting lines and joining them at the end.
 * verdict, headroom_line, billing_lines and caveats write whole sentences from the same record,
 * and small helpers format the numbers. The change fields hold the share saved, so 0.3 means 30%
 * less, and most places negate them to print a fall. Fields fetched with member may be absent,
 * while those fetched with at are required. verdict and render_brief cut pieces out of
 * headroom_line's sentence, so its wording can't change alone.
 */
#include "pelmora_shell/benchmark/report.hpp"

#include <algorithm>
#include <cmath>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pyformat.hpp"
#include "brindlecoast/core/pyrepr.hpp"
#include "pelmora_shell/benchmark/transcripts.hpp"
#include "pelmora_shell/plans/catalogue.hpp"
#include "pelmora_shell/usage_limits.hpp"

namespace pelmora_shell::benchmark {

namespace {

namespace core = brindlecoast::core;
namespace pyformat = brindlecoast::core::pyformat;
using pyformat::join;
using core::Json;
using core::JsonObject;

double num(const Json& value) { return value.to_double(); }

// A value as Python's str() writes it: integers in digits, floats in their
// shortest form, texts as they are.
std::string plain(const Json& value) {
  // Texts, booleans and null are written here because dumps would give their JSON forms: quoted
  // and escaped text, true, false and null.
  if (value.is_string()) return value.as_string();
  if (value.is_bool()) return value.as_bool() ? "True" : "False";
  if (value.is_null()) return "None";
  // JSON has no spelling for NaN or the infinities, so those are written here; a finite double
  // falls through to dumps.
  if (value.is_double()) {
    const double d = value.as_double();
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  }
  return core::dumps(value);
}

// format(value, ","): comma groups in the integer digits.
std::string grouped(const Json& value) {
  // Anything but a 64-bit integer is grouped as text by the code below.
  if (value.is_int64()) return core::pyrepr::grouped(value.as_int());
  std::string text = plain(value);
  // Exponent forms, nan, inf and None have no plain run of integer digits to split, and an e, E or
  // n gives each of them away.
  if (text.find_first_of("eEn") != std::string::npos) return text;
  const std::size_t start = text[0] == '-' ? 1 : 0;
  std::size_t end = text.find('.');
  if (end == std::string::npos) end = text.size();
  // Works from the decimal point leftwards, so an inserted comma doesn't shift the positions still
  // to come. 1234567.5 has its end at 7: commas go in at 4 and then at 1, giving 1,234,567.5.
  // Starting after the minus sign keeps -123 from becoming -,123.
  for (std::size_t at = end; at > start + 3; at -= 3) text.insert(at - 3, 1, ',');
  return text;
}

bool is_one(const Json& value) { return value.is_number() && num(value) == 1; }

// Compares by value, so a count stored as 1.0 is singular too; 0 takes the "s".
std::string plural(const Json& count) { return is_one(count) ? "" : "s"; }

std::string fixed(double v, int decimals) { return pyformat::fixed(v, decimals); }

// Gives a null pointer both when the record isn't an object and when the key is absent, so callers
// need one test for an optional field.
const Json* member(const Json& s, std::string_view key) { return s.is_object() ? s.find(key) : nullptr; }

bool truth(const Json* value) { return core::truthy(value); }

// The billing record's mode, or nothing when the record or its mode is
// absent.
std::optional<std::string> mode_of(const Json& s) {
  const Json* billing = member(s, "billing");
  if (billing == nullptr || !billing->is_object()) return std::nullopt;
  const Json* mode = billing->find("mode");
  if (mode == nullptr || !mode->is_string()) return std::nullopt;
  return mode->as_string();
}

// A record without a billing mode counts as not subscribed, since an empty optional differs from
// one that holds a text.
bool subscribed(const Json& s) { return mode_of(s) == std::optional<std::string>("subscription"); }

// Looks the summary's plan_fit key up in the plan table and returns a reference into that table,
// not a copy. A key that the table lacks throws, so neither verdict nor render can finish with an
// unknown plan.
const plans::Product& plan_of(const Json& s) {
  const std::string& key = s.at("plan_fit").as_string();
  for (const plans::Product& plan : plans::PLANS) {
    if (plan.key == key) return plan;
  }
  throw core::MissingKey("plan_fit: " + key);
}

std::string percent(double share) {
  // A change of the whole input makes the headroom infinite.
  if (std::isinf(share)) return "∞";
  // A share of 0.25 becomes "25"; the caller adds the sign and the percent mark.
  return fixed(share * 100, 0);
}

// Null means that there is no breakdown by agent. render then prints the totals of the whole
// summary, and render_brief leaves out its agent rows.
const JsonObject* per_agent(const Json& s) {
  const Json* entry = member(s, "per_agent");
  return entry != nullptr && entry->is_object() ? &entry->as_object() : nullptr;
}

// The name of the account a user signs in with, for the billing sentence; an agent with no row or
// an empty entry falls back to its own key.
std::string_view sign_in_name(std::string_view agent) {
  const agent_table::Row* row = agent_table::find(agent);
  return row != nullptr && !row->sign_in.empty() ? row->sign_in : agent;
}

// Takes the amounts as finished text, so one layout serves both money and token counts. The change
// is a share saved and is negated: 0.3 prints as (-30.0%).
std::string arrow_line(std::string_view label, const std::string& without, const std::string& with,
                       double change) {
  return std::string(label) + without + " without  →  " + with + " with Pelmora   (" + _pct(-change) + ")";
}

// These four labels are padded to the same 24 characters, so the figures after them start in one
// column. A changed label has to keep that width.
constexpr std::string_view NEW_INPUT_LABEL = "  New input billed      ";
constexpr std::string_view COST_LABEL = "  Input cost (list)     ";
constexpr std::string_view UNPRICED_LABEL = "  Input cost            ";
constexpr std::string_view SENT_LABEL = "  Input tokens sent     ";
// Follows the percentage when no amount can be shown, and explains why it is missing.
constexpr std::string_view NO_PRICE =
    " (cache reads and writes weighted as billed; no list price for these models, so no amount)";

}  // namespace

const std::vector<std::string_view>& agent_order() {
  // Built on the first call and kept for the life of the program, so callers may hold on to the
  // reference.
  static const std::vector<std::string_view> order = [] {
    std::vector<std::string_view> out;
    for (const agent_table::Agent agent : agent_table::AGENTS) {
      // An agent without a transcript kind has no recorded sessions to replay, so it gets no place
      // in either report.
      if (agent_table::of(agent).transcript != agent_table::Transcript::none) out.push_back(agent_table::name(agent));
    }
    return out;
  }();
  return order;
}

std::string_view agent_name(std::string_view agent) {
  const agent_table::Row* row = agent_table::find(agent);
  // An empty display name counts as missing, so a table row without one still yields a usable
  // label.
  return row != nullptr && !row->display.empty() ? row->display : agent;
}

// ---- Money and verdict ----------------------------------------------------

std::string money(double usd, std::string_view) {
  // The size test uses the absolute value so that losses are rounded like gains: -250 prints as
  // $-250, and 12.5 as $12.50.
  return "$" + pyformat::fixed(usd, pyformat::Fixed{std::fabs(usd) >= 100 ? 0 : 2, false, true});
}

std::string about(double usd, std::string_view) { return "about " + money(usd); }

// Picks one sentence by going through the cases in order: nothing measured, too small a saving, a
// subscription, no list price, and last the saving against the plan's price. The order matters,
// since each case relies on the earlier ones having been ruled out. The plan, the saving and the
// currency are read before the first test, so even a summary with no requests must hold them.
std::string verdict(const Json& s) {
  const plans::Product& plan = plan_of(s);
  // Converting before dividing keeps the cents: 1999 gives 19.99, where integer division would
  // give 19.
  const double price_usd = static_cast<double>(plan.cents) / 100;
  const double saving = num(s.at("monthly_saving_usd"));
  const std::string currency = s.at("currency").is_string() ? s.at("currency").as_string() : "USD";
  const std::string name(plan.name);
  if (num(s.at("requests")) == 0) return "No sessions to measure yet.";
  const double cut = num(s.at("input_cost_change"));
  // A cut below 1% ends here for every billing mode, and so does a negative one. This also means
  // that the subscription case below can't receive headroom_line's "none" sentence, whose
  // threshold is far lower.
  if (cut < 0.01) {
    return "Not worth paying for on these sessions: Pelmora would make no material difference to your input cost.";
  }
  const bool priced = truth(&s.at("priced"));
  if (subscribed(s)) {
    // Drops the first 20 characters, "Estimated headroom: ", because the verdict puts its own
    // opening in front. If that opening in headroom_line changes length, this number must change
    // with it.
    std::string text = headroom_line(s).substr(20);
    if (!priced) return "On your subscription: " + text;
    while (!text.empty() && text.back() == '.') text.pop_back();
    // The final full stop was stripped above so that this continuation doesn't follow a doubled
    // one.
    return "On your subscription: " + text + ". At API prices the same usage would cost " +
           about(num(s.at("monthly_saving_usd")), currency) + " a month less.";
  }
  // Without list prices there is no amount to set against the plan, so the sentence gives the
  // share and leaves the comparison to the reader. A cut of 0.234 reads "about 23%".
  if (!priced) {
    return "Pelmora would cut your input cost by about " + fixed(cut * 100, 0) +
           "%. These models have no list price in Pelmora, so compare that share of your monthly spend on them "
           "with the " +
           name + " plan (" + money(price_usd, currency) + " a month).";
  }
  // Breaking even counts as worth it. With a saving of 50 and a plan at 20, the text names $50.00,
  // $20.00 and $30.00 ahead.
  if (saving >= price_usd) {
    return "Worth it: " + about(saving, currency) + " a month saved at list prices, against " +
           money(price_usd, currency) + " for the " + name + " plan (" + about(saving - price_usd, currency) +
           " a month ahead).";
  }
  return "Not worth a plan yet: " + about(saving, currency) + " a month saved at list prices, less than the " +
         money(price_usd, currency) + " " + name + " plan.";
}

// ---- Billing, headroom and caveats ----------------------------------------

std::string headroom_line(const Json& s) {
  // Gives a range because it is unknown how usage limits weigh cached and new input. The cuts in
  // new input, in cost and in tokens sent stand for three possible weightings; the smallest gives
  // the low end and the largest the high end.
  const double cost = num(s.at("input_cost_change"));
  auto or_cost = [&](std::string_view key) {
    const Json* value = member(s, key);
    // A missing or non-numeric share is replaced by the cost share, so it can't widen the range.
    return value != nullptr && value->is_number() ? num(*value) : cost;
  };
  const double changes[] = {or_cost("new_input_change"), cost, or_cost("input_tokens_sent_change")};
  double low = changes[0];
  double high = changes[0];
  for (double c : changes) {
    if (c < low) low = c;
    if (c > high) high = c;
  }
  // Testing the largest of the three is enough: if even that is 0.05% or less, the others are too.
  if (high <= 0.0005) {
    return "Estimated headroom: none on these sessions (estimate: Anthropic doesn't publish how limits count usage).";
  }
  const double lo = usage_limits::headroom(low);
  const double hi = usage_limits::headroom(high);
  // The low end can be negative when one measure got worse, so it is raised to zero rather than
  // printed after the plus sign.
  const std::string low_text = percent(lo > 0.0 ? lo : 0.0);
  const std::string high_text = percent(hi > 0.0 ? hi : 0.0);
  // The texts are compared, not the numbers, so two ends that round to the same percentage print
  // once instead of as "+20% to +20%".
  const std::string span =
      low_text == high_text ? "about +" + low_text + "%" : "about +" + low_text + "% to +" + high_text + "%";
  return "Estimated headroom: " + span +
         " more work before you reach your usage limits (an estimate: Anthropic doesn't publish how usage limits "
         "count tokens).";
}

// Explains what the amounts in the report mean for this user: a list-price equivalent on a
// subscription, money when paying per token, and both readings when the mode is neither of these.
std::vector<std::string> billing_lines(const Json& s) {
  const Json* billing = member(s, "billing");
  // An empty billing object is treated like a missing one. A filled one without a mode leaves mode
  // empty, which matches neither test below and so also ends in the undecided text.
  const bool no_record = billing == nullptr || !billing->is_object() || billing->as_object().empty();
  const std::optional<std::string> mode = no_record ? std::optional<std::string>("unknown") : mode_of(s);
  std::vector<std::string> agents;
  if (const Json* counts = member(s, "agents"); counts != nullptr && counts->is_object()) {
    for (const auto& [agent, count] : counts->as_object()) agents.push_back(agent);
  }
  // Keeps the sentence from having no subject when the summary lists no agents.
  if (agents.empty()) agents.push_back("claude");
  std::vector<std::string> names;
  std::vector<std::string> sign_ins;
  for (const std::string& agent : agents) {
    names.emplace_back(agent_name(agent));
    sign_ins.emplace_back(sign_in_name(agent));
  }
  const std::string who = join(names, " and ");
  if (mode == std::optional<std::string>("subscription")) {
    // The joined text itself tells whether there are several agents: "Claude Code and Codex"
    // contains " and " and takes "are".
    return {"  Billing: " + who + " here " + (who.find(" and ") != std::string::npos ? "are" : "is") +
                " on a subscription (a " + join(sign_ins, " or ") + " sign-in, not an API key).",
            "  The amounts below are what the same usage would cost at API prices. On a subscription you",
            "  pay a flat price, so the benefit is headroom before you reach your usage limits, not money back."};
  }
  if (mode == std::optional<std::string>("api")) {
    return {"  Billing: " + who +
            " here pays per token (an API key or a cloud provider), so the amounts below are money saved."};
  }
  auto agent_mode_is_both = [&](std::string_view agent) {
    // This test must come first, because billing may be null or something other than an object
    // when there is no record.
    if (no_record) return false;
    const Json* value = billing->find(agent);
    return value != nullptr && value->is_string() && value->as_string() == "both";
  };
  const std::string lead = agent_mode_is_both("claude") || agent_mode_is_both("codex")
                               ? "an API key and a subscription sign-in were both found (Claude Code uses the API "
                                 "key when one is set)"
                               : "couldn't tell whether this is an API key or a subscription";
  // The undecided case prints the whole headroom sentence as well, because the verdict speaks of
  // headroom only for a known subscription.
  return {"  Billing: " + lead + ".",
          "  With an API key the amounts below are money saved. On a Pro or Max subscription they are what",
          "  the usage would cost at API prices; the benefit is headroom before your usage limits instead.",
          "  " + headroom_line(s)};
}

std::vector<std::string> caveats(const Json& s, bool everything) {
  std::vector<std::string> notes;
  if (!everything) {
    notes.push_back(
        "This covers one repository. `pelmora benchmark --all` measures every project, which is closer to your "
        "whole bill.");
  }
  const std::string mode = mode_of(s).value_or("unknown");
  // A known mode has already had its meaning explained by billing_lines, and without prices there
  // are no amounts to qualify.
  if (truth(&s.at("priced")) && mode != "api" && mode != "subscription") {
    notes.push_back(
        "The amounts assume you pay per token (an API key or a cloud provider). On a Claude Pro or Max "
        "subscription you pay a flat price, so this saving is not money back.");
  }
  return notes;
}

// ---- Full report ------------------------------------------------------------

std::string _pct(double v) {
  // Without this, a tiny negative share would round to "-0.0%". From 0.0005 on, one decimal can
  // show the change: -0.123 gives "-12.3%".
  if (std::fabs(v) < 0.0005) return "0.0%";
  return pyformat::fixed(v * 100, pyformat::Fixed{1, true, false}) + "%";
}

std::string _millions(double n) { return fixed(n / 1000000, 2) + "M"; }

// Writes the block for one agent from that agent's own record, which uses the same field names as
// the whole summary.
std::vector<std::string> agent_lines(std::string_view name, const Json& a, std::string_view currency,
                                     const std::vector<Picked>& picked, const Json& longest_count) {
  const Json& sessions = a.at("sessions");
  // longest_count is tested for truth only; the number printed is the agent's own session count.
  // Five sessions read "your 5 longest sessions" or "5 sessions".
  const std::string phrase = (truth(&longest_count) ? "your " + plain(sessions) + " longest session"
                                                    : plain(sessions) + " session") +
                             plural(sessions);
  std::vector<std::string> lines;
  lines.push_back(std::string(name) + ": " + phrase + ", " + grouped(a.at("requests")) + " requests over " +
                  fixed(num(a.at("span_days")), 1) + " days");
  for (const Picked& row : picked) {
    // The project name is cut to 34 and then padded to 34, so long and short names leave the
    // context sizes in one column. A context of 156000 prints as 156k.
    lines.push_back("    " + row.date + "  " + pyformat::ljust(pyformat::head(row.project, 34), 34) +
                    "  largest context " +
                    pyformat::fixed(row.largest_context / 1000, pyformat::Fixed{0, false, true}) + "k tokens");
  }
  const double cost_change = num(a.at("input_cost_change"));
  if (truth(&a.at("priced"))) {
    lines.push_back(arrow_line(COST_LABEL, money(num(a.at("input_cost_without_usd")), currency),
                               money(num(a.at("input_cost_with_usd")), currency), cost_change));
  } else {
    lines.push_back(std::string(UNPRICED_LABEL) + _pct(-cost_change) + " with Pelmora" + std::string(NO_PRICE));
  }
  // Tokens sent are cache reads plus new input, added up here. The percentage is taken from the
  // record and not worked out from these sums.
  lines.push_back(arrow_line(SENT_LABEL, _millions(num(a.at("cache_reads_without")) + num(a.at("new_input_without"))),
                             _millions(num(a.at("cache_reads_with")) + num(a.at("new_input_with"))),
                             num(a.at("input_tokens_sent_change"))));
  lines.push_back(arrow_line(NEW_INPUT_LABEL, _millions(num(a.at("new_input_without"))),
                             _millions(num(a.at("new_input_with"))), num(a.at("new_input_change"))));
  return lines;
}

std::string render(const Json& s, const std::optional<std::string>& repo, std::string_view profile,
                   bool everything) {
  // A missing repository means the same as everything; the call to caveats near the end uses the
  // same condition and must stay in step.
  const std::string base = everything || !repo ? "all projects" : *repo;
  const Json* longest = member(s, "longest");
  // agent_lines takes a reference, so an absent field is replaced by a null value that has to
  // outlive the loop below.
  const Json longest_value = longest != nullptr ? *longest : Json();
  const JsonObject* agents_run = per_agent(s);
  const std::string currency = s.at("currency").is_string() ? s.at("currency").as_string() : "USD";

  std::string title = base;
  // Builds a title such as "your 5 longest Claude Code sessions and your 3 longest Codex sessions
  // (all projects)". With no breakdown by agent, the general phrase stands in.
  if (truth(longest)) {
    std::vector<std::string> phrases;
    for (std::string_view agent : agent_order()) {
      const Json* entry = agents_run != nullptr ? agents_run->find(agent) : nullptr;
      if (entry == nullptr) continue;
      const Json& sessions = entry->at("sessions");
      phrases.push_back("your " + plain(sessions) + " longest " + std::string(agent_name(agent)) + " session" +
                        plural(sessions));
    }
    title = (phrases.empty() ? std::string("your longest sessions") : join(phrases, " and ")) + " (" + base + ")";
  }

  std::vector<std::string> lines;
  lines.push_back("Pelmora benchmark: " + title);
  const bool on_subscription = subscribed(s);
  // On a subscription the billing lines come before the verdict, so the reader knows that the
  // amounts aren't money back before meeting one. In the other modes they follow it.
  if (on_subscription) {
    for (std::string& line : billing_lines(s)) lines.push_back(std::move(line));
  }
  lines.push_back("  Verdict: " + verdict(s));
  if (!on_subscription) {
    for (std::string& line : billing_lines(s)) lines.push_back(std::move(line));
  }
  lines.push_back("");
  std::vector<std::string> counts;
  // Uses the agents' keys as they stand, not their display names. The agents object is required
  // here, although billing_lines can do without it.
  for (const auto& [agent, count] : s.at("agents").as_object()) counts.push_back(plain(count) + " " + agent);
  lines.push_back(plain(s.at("sessions")) + " past conversations (" + join(counts, ", ") + "), " +
                  grouped(s.at("requests")) + " requests, over " + fixed(num(s.at("span_days")), 1) +
                  " days (replayed locally with " + std::string(profile) + " settings; nothing was sent anywhere).");
  const Json* optimization = member(s, "optimization");
  const bool custom = optimization != nullptr && optimization->is_string() && optimization->as_string() == "custom";
  lines.push_back(std::string("\"With Pelmora\" is what a new `pelmora run` session does on this machine") +
                  (custom ? ", with your own settings." : " by default: the settings Pelmora ships for each agent."));

  // With a breakdown, each agent gets its own block in the order of agent_order, whatever the
  // order in the record. An agent that list doesn't name is passed over.
  if (agents_run != nullptr && !agents_run->empty()) {
    const Json* picked_all = member(s, "picked");
    for (std::string_view agent : agent_order()) {
      const Json* entry = agents_run->find(agent);
      if (entry == nullptr) continue;
      std::vector<Picked> picked;
      // The list of picked sessions is optional for each agent, but a row that is present must
      // hold all three fields.
      const Json* rows = picked_all != nullptr && picked_all->is_object() ? picked_all->find(agent) : nullptr;
      if (rows != nullptr && rows->is_array()) {
        for (const Json& row : rows->as_array()) {
          picked.push_back(Picked{row.at("project").as_string(), row.at("date").as_string(),
                                  num(row.at("largest_context"))});
        }
      }
      lines.push_back("");
      for (std::string& line : agent_lines(agent_name(agent), *entry, currency, picked, longest_value)) {
        lines.push_back(std::move(line));
      }
    }
    // With a single agent this line would only repeat the block above it.
    if (agents_run->size() > 1) {
      lines.push_back("");
      lines.push_back("Both agents: input cost " + _pct(-num(s.at("input_cost_change"))) + ", input tokens sent " +
                      _pct(-num(s.at("input_tokens_sent_change"))) + ", new input " +
                      _pct(-num(s.at("new_input_change"))) + " with Pelmora.");
    }
  } else {
    // Without a breakdown the totals of the summary take the place of the agent blocks.
    lines.push_back("");
    lines.push_back(arrow_line(NEW_INPUT_LABEL, _millions(num(s.at("new_input_without"))),
                               _millions(num(s.at("new_input_with"))), num(s.at("new_input_change"))));
    if (truth(&s.at("priced"))) {
      lines.push_back(arrow_line(COST_LABEL, money(num(s.at("input_cost_without_usd")), currency),
                                 money(num(s.at("input_cost_with_usd")), currency), num(s.at("input_cost_change"))));
    } else {
      lines.push_back(std::string(UNPRICED_LABEL) + _pct(-num(s.at("input_cost_change"))) + std::string(NO_PRICE));
    }
  }
  if (truth(longest)) {
    lines.push_back("");
    lines.push_back(
        "  Shorter sessions save less: the saving grows with how long a conversation runs. `pelmora benchmark "
        "--sessions 0` replays every session.");
  }
  lines.push_back("");
  lines.push_back("  Sessions with no material change: " + plain(s.at("sessions_no_material_change")) + " of " +
                  plain(s.at("sessions")) + "; sessions that would cost more: " +
                  plain(s.at("sessions_costing_more")));
  const Json* headline = member(s, "headline");
  const bool by_default = headline != nullptr && headline->is_string() && headline->as_string() == "default";
  // The headline field decides which count is shown and which record fields are required:
  // conversations_shortened for "default", pelmora_cache_misses otherwise.
  if (by_default) {
    lines.push_back("  Long conversations shortened: " + plain(s.at("conversations_shortened")) +
                    " times (each rebuilds the provider's cache once; priced in above)");
  } else {
    lines.push_back("  Cache misses Pelmora would cause: " + plain(s.at("pelmora_cache_misses")));
  }
  if (const Json* fetches = member(s, "estimated_fetches"); truth(fetches)) {
    lines.push_back("  Estimated fetches of set-aside text: " + plain(*fetches) +
                    " (each charged as an extra round trip; counted where the agent later used something only that "
                    "text contained)");
  }
  // The comparison with the earlier settings makes sense only when the figures above come from the
  // default ones, so both conditions must hold.
  if (const Json* standard = member(s, "standard"); truth(standard) && by_default) {
    lines.push_back(
        "  Earlier Pelmora settings (lossless compression and code elision only): input cost " +
        _pct(-num(standard->at("input_cost_change"))) + " vs without");
  }
  if (const Json* sources = member(s, "sources"); truth(sources)) {
    lines.push_back("");
    lines.push_back("  Where the saving comes from:");
    // The columns widen to their longest label and count, so that every
    // count stands under the one above it.
    std::size_t label_width = 44;
    std::size_t count_width = 10;
    for (const auto& [label, tokens] : sources->as_object()) {
      // Labels are measured in code points because a byte count would overstate the width of any
      // non-ASCII text. The counts are plain digits and commas, so size() does for them.
      label_width = std::max(label_width, pyformat::code_points(label));
      count_width = std::max(count_width, grouped(tokens).size());
    }
    for (const auto& [label, tokens] : sources->as_object()) {
      lines.push_back("    " + pyformat::ljust(label, label_width) + " " + pyformat::rjust(grouped(tokens), count_width) +
                      " tokens");
    }
  }
  lines.push_back("");
  // Rounded to whole millions: 12400000 reads as 12M.
  lines.push_back("  Your volume with Pelmora is about " + fixed(num(s.at("monthly_new_input_with")) / 1000000, 0) +
                  "M new input tokens a month: the " + std::string(plan_of(s).name) + " plan fits.");
  for (const std::string& note : caveats(s, everything || !repo)) lines.push_back("  " + note);
  lines.push_back("");
  lines.push_back(
      "  How to read this: a replay of your recorded sessions, priced as the provider bills input (cache reads "
      "0.1x; cache writes 1.25x or 2x on Anthropic, 1x on OpenAI). Output tokens are the same in both arms and not "
      "shown. The model's answers are the recorded ones, so this does not measure any change in what it would have "
      "done.");
  // Separate from the priced flag, because it looks at the tokens of models without a price.
  if (truth(&s.at("unpriced_tokens"))) {
    lines.push_back(
        "  Some models here have no list price in Pelmora (e.g. OpenAI's), so their cost shows as a percentage "
        "without an amount.");
  }
  return join(lines, "\n");
}

// ---- Brief report -----------------------------------------------------------

std::string _tokens(double n) {
  // From a million on, one decimal and M: 2340000 gives 2.3M. Below that, whole thousands: 45600
  // gives 46k, 300 gives 0k, and 999999 rounds to 1,000k.
  if (n >= 1000000) return pyformat::fixed(n / 1000000, pyformat::Fixed{1, false, true}) + "M";
  return pyformat::fixed(n / 1000, pyformat::Fixed{0, false, true}) + "k";
}

// Translates the source labels into at most three plain phrases, largest saving first. Labels are
// matched by how they begin, so a longer label still finds its phrase; one that matches nothing is
// left out, and the result may be empty.
std::string _sources_phrase(const Json* sources) {
  static constexpr std::pair<std::string_view, std::string_view> WORDS[] = {
      {"older conversation history", "shorter long conversations"},
      {"large tool output", "trimmed tool output"},
      {"source code", "shorter code reads"},
      {"JSON", "compressed data"},
      {"repeated", "compressed data"},
  };
  if (sources == nullptr || !sources->is_object() || sources->as_object().empty()) return "";
  std::vector<std::pair<std::string, double>> entries;
  for (const auto& [label, tokens] : sources->as_object()) entries.emplace_back(label, num(tokens));
  // The stable sort keeps sources with equal counts in the record's order, so the same summary
  // gives the same text.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> words;
  for (const auto& [label, tokens] : entries) {
    for (const auto& [prefix, phrase] : WORDS) {
      if (label.rfind(prefix, 0) != 0) continue;
      // Two prefixes share "compressed data", so a phrase already listed is skipped. With JSON at
      // 900, repeated at 700 and source code at 500, the result is "compressed data, shorter code
      // reads". The shared phrase ranks by its larger label, not by the sum.
      if (std::find(words.begin(), words.end(), phrase) == words.end()) words.emplace_back(phrase);
      break;
    }
  }
  // Cut after sorting, so the smallest contribution is the one to go.
  if (words.size() > 3) words.resize(3);
  return join(words, ", ");
}

namespace {

std::string table_change(double without, double with) {
  // A change from zero has no percentage, and the division below would fail to give one.
  if (without == 0) return "—";
  // Worked out from the two columns, unlike the changes taken from the record: 200 to 150 gives
  // -25%.
  return pyformat::fixed((with - without) / without * 100, pyformat::Fixed{0, true, false}) + "%";
}

std::string table_row(std::string_view label, double without, double with) {
  // The widths 16, 10 and 13 are repeated in render_brief's heading line and have to match it.
  return "  " + pyformat::ljust(label, 16) + pyformat::rjust(_tokens(without), 10) + "  " +
         pyformat::rjust(_tokens(with), 13) + "   " + table_change(without, with);
}

// Prefers main_sessions, so that sub-agent runs can be named apart, and falls back to sessions. It
// serves the whole summary and an agent's record alike, and returns a reference into the record it
// was given.
const Json& main_count(const Json& record) {
  const Json& sessions = record.at("sessions");
  const Json* main = record.find("main_sessions");
  return main != nullptr ? *main : sessions;
}

}  // namespace

std::string render_brief(const Json& s, const std::optional<std::string>& repo, bool everything) {
  const JsonObject* agents_run = per_agent(s);
  const bool longest = truth(member(s, "longest"));
  std::vector<std::string> counts;
  std::vector<std::string> agent_rows;
  // One pass collects the counts for the title and the cost rows, since the title comes first but
  // needs every count.
  for (std::string_view agent : agent_order()) {
    const Json* entry = agents_run != nullptr ? agents_run->find(agent) : nullptr;
    if (entry == nullptr) continue;
    counts.push_back(plain(main_count(*entry)) + " " + std::string(agent_name(agent)));
    const std::string cost =
        truth(&entry->at("priced"))
            ? "(" + money(num(entry->at("input_cost_without_usd"))) + " → " +
                  money(num(entry->at("input_cost_with_usd"))) + " at API prices)"
            : std::string("(no list price for these models)");
    // The share is printed without negation because the words say "lower": 0.35 reads "35% lower
    // input cost".
    agent_rows.push_back("  " + pyformat::ljust(agent_name(agent), 12) + "  " +
                         fixed(num(entry->at("input_cost_change")) * 100, 0) + "% lower input cost   " + cost);
  }
  std::string subagents;
  if (const Json* runs = member(s, "subagent_runs"); truth(runs)) subagents = ", plus " + plain(*runs) + " sub-agent runs";
  const std::string place = repo && !everything ? " in " + *repo : "";

  std::vector<std::string> lines;
  lines.push_back("Pelmora benchmark — your " + plain(main_count(s)) + " " + (longest ? "longest" : "newest") +
                  " sessions" + place + " (" + join(counts, ", ") + subagents + "), replayed offline");
  lines.push_back("");
  for (std::string& row : agent_rows) lines.push_back(std::move(row));
  const double new_without = num(s.at("new_input_without"));
  const double new_with = num(s.at("new_input_with"));
  const double reads_without = num(s.at("cache_reads_without"));
  const double reads_with = num(s.at("cache_reads_with"));
  lines.push_back("");
  lines.push_back("  " + std::string(16, ' ') + pyformat::rjust("without", 10) + "  " +
                  pyformat::rjust("with Pelmora", 13));
  lines.push_back(table_row("Tokens sent", reads_without + new_without, reads_with + new_with));
  lines.push_back(table_row("New input", new_without, new_with));
  lines.push_back(table_row("Cache reads", reads_without, reads_with));
  lines.push_back("");
  // The phrase can be empty even when sources exist, so the phrase is tested and not the field.
  if (const std::string phrase = _sources_phrase(member(s, "sources")); !phrase.empty()) {
    lines.push_back("  Where it comes from: " + phrase + ".");
  }
  const Json* changed = member(s, "sessions_changed");
  const Json& more = s.at("sessions_costing_more");
  // A missing sessions_changed reads as 0, while sessions_costing_more is required and a zero
  // there reads "none".
  lines.push_back("  " + (changed != nullptr ? plain(*changed) : std::string("0")) + " of " + plain(main_count(s)) +
                  " sessions changed; " + (truth(&more) ? plain(more) : std::string("none")) + " cost more.");
  const std::optional<std::string> mode = mode_of(s);
  if (mode == std::optional<std::string>("subscription")) {
    lines.push_back("");
    lines.push_back("  You're on a subscription, so this means more room before your usage limits, not money");
    // Drops the same 20-character opening as verdict does.
    const std::string headroom = headroom_line(s).substr(20);
    // " more work" stands only in the sentence that gives a percentage, so its absence marks the
    // case without headroom. Rewording headroom_line would break this test.
    const std::size_t cut = headroom.find(" more work");
    if (cut == std::string::npos) {
      // No saving to turn into headroom: the line says so in one sentence.
      lines.push_back("  back. Estimated: no extra headroom on these sessions.");
    } else {
      std::string span = headroom.substr(0, cut);
      // The words "Estimated:" already say that the figure is rough, so "about +20% to +45%"
      // becomes "+20% to +45%". 6 is the length of "about " with its space.
      for (std::size_t at; (at = span.find("about ")) != std::string::npos;) span.erase(at, 6);
      lines.push_back("  back. Estimated: " + span + " more work (Anthropic doesn't publish how limits");
      lines.push_back("  count cache reads; the low end assumes they barely count).");
    }
  } else if (mode != std::optional<std::string>("api")) {
    lines.push_back("");
    lines.push_back("  On an API key this is money saved; on a Claude or ChatGPT subscription it is room before");
    lines.push_back("  your usage limits instead (pelmora benchmark --details).");
  }
  if (longest) lines.push_back("  Shorter sessions save less: the saving grows with how long a conversation runs.");
  return join(lines, "\n");
}

}  // namespace pelmora_shell::benchmark
