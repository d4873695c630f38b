// Sealed originals: byte strings kept for a bounded time behind recovery
// handles and read back exactly, piece by piece, under a read budget.
//
// Every check runs in a fixed order and the first that fails decides the
// answer; a refusal inside the transaction rolls it back, so a refused save
// undoes its purge and a refused read counts nothing. Every read opens and
// checks the whole original: the seal covers it as one piece.
#include <algorithm>
#include <charconv>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/durable/internal.hpp"
#include "brindlecoast/service/storage/kernel.hpp"
#include "brindlecoast/service/durable/refusals.hpp"
#include "brindlecoast/service/storage/kernel/refusals.hpp"

namespace brindlecoast::service::durable {

namespace {

using core::Json;
using storage::Denied;

// A save is refused once the tenant already has this many rows, so the thousandth original still
// goes in and the next does not.
constexpr std::int64_t kMaxOriginals = 1000;
constexpr std::int64_t kMaxReads = 64;
constexpr std::int64_t kDefaultLines = 100;
constexpr std::size_t kMaxPointer = 2048;
constexpr std::size_t kHandleRandomBytes = 32;
// 32 random bytes are 256 bits, and base64url without padding carries 6 bits a character, so the
// random part of a handle is 43 characters long. This length must change together with
// kHandleRandomBytes, or is_handle refuses every new handle.
constexpr std::size_t kHandleLength = HANDLE_PREFIX.size() + 43;

bool url_safe(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Binds the ciphertext to the row's identity, digest and expiry. Save and read must build it from
// equal values, so the expiry has to come back from the database as exactly the double that was
// sealed. The read counters stay out of it, which lets a read update them without sealing the
// original again.
std::string aad_of(std::string_view tenant, std::string_view owner, std::string_view handle, std::string_view sha256,
                   double expires) {
  return storage::kernel::aad_for(OBJECTS, {{"tenant", tenant}, {"principal", owner}, {"handle", handle}, {"sha256", sha256}, {"expires", expires}});
}

// Null tells the caller that nothing is left: with a total of 250, an end of 100 gives 100 and an
// end of 250 gives null.
Json next_start(std::int64_t end, std::int64_t total) { return end < total ? Json(end) : Json(); }

// Why a pointer leads nowhere; never reported, the read answers 422.
struct Unavailable {};

// The value `pointer` names in `document` (RFC 6901: "~1" is "/", "~0" is
// "~"; an array index is "0" or digits without a leading zero).
const Json& resolve(const Json& document, std::string_view pointer) {
  // The result points into `document`, so the caller must keep that alive while using it. A
  // non-empty pointer must already be known to start with "/", since the first character is
  // skipped unread.
  const Json* current = &document;
  if (pointer.empty()) return *current;
  std::size_t at = 1;  // after the leading "/"
  while (true) {
    // Without a further slash find gives npos, which the minimum turns into the end of the
    // pointer. A trailing slash therefore yields one last empty token, which can name an empty
    // member key.
    const std::size_t slash = std::min(pointer.find('/', at), pointer.size());
    const std::string_view raw = pointer.substr(at, slash - at);
    // Refuses a "~" that ends the token or is followed by anything but 0 or 1. The decoding loop
    // below relies on this when it reads raw[i + 1] without a bounds check.
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '~' && (i + 1 == raw.size() || (raw[i + 1] != '0' && raw[i + 1] != '1'))) throw Unavailable{};
    }
    std::string token;
    token.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '~' && raw[i + 1] == '1') {
        token += '/';
        ++i;
      } else {
        token += raw[i];
      }
    }
    // "~0" is decoded after "~1", so that "~01" becomes the text "~1" and not "/". The search
    // resumes behind the "~" just written, so "~00" ends as "~0" and is not decoded twice.
    for (std::size_t found = token.find("~0"); found != std::string::npos; found = token.find("~0", found + 1)) {
      token.replace(found, 2, "~");
    }
    if (current->is_array()) {
      const bool digits = !token.empty() && std::all_of(token.begin(), token.end(), [](char c) {
        return c >= '0' && c <= '9';
      });
      if (!digits || (token.size() > 1 && token[0] == '0')) throw Unavailable{};
      std::uint64_t index = 0;
      // A digit string too large for 64 bits is reported as an error here and refused below, so it
      // cannot wrap round to a valid index.
      const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), index);
      const core::JsonArray& items = current->as_array();
      if (error != std::errc() || end != token.data() + token.size() || index >= items.size()) throw Unavailable{};
      current = &items[index];
    } else if (current->is_object()) {
      current = current->as_object().find(token);
      if (current == nullptr) throw Unavailable{};
    } else {
      // A string, number, boolean or null has no members, so a pointer that goes on past one leads
      // nowhere.
      throw Unavailable{};
    }
    if (slash == pointer.size()) return *current;
    at = slash + 1;
  }
}

}  // namespace

// Tests the form only and says nothing about whether the original exists. The length is compared
// first, which keeps the prefix and the iterator offset in range.
bool is_handle(std::string_view handle) noexcept {
  return handle.size() == kHandleLength && handle.substr(0, HANDLE_PREFIX.size()) == HANDLE_PREFIX &&
         std::all_of(handle.begin() + static_cast<std::ptrdiff_t>(HANDLE_PREFIX.size()), handle.end(), url_safe);
}

// The cheap checks, the handle and the digest come before the transaction; the policy and the
// quota are checked inside it. The handle is returned only once the transaction has ended without
// a refusal.
core::JsonObject DurableState::save_original(std::string_view tenant, std::string_view owner, std::string_view raw,
                                             const core::Json& ttl) {
  const auto size = static_cast<std::int64_t>(raw.size());
  if (size > object_limit) throw Denied(refusals::original_size_exceeded);
  const std::int64_t lifetime = integer(ttl, 1, detail::kMaxTtl, core::Refusals::invalid_ttl);
  detail::check_width(owner, 64, "Invalid original owner");
  const std::string handle = std::string(HANDLE_PREFIX) + core::base64url_encode(core::random_bytes(kHandleRandomBytes));
  const std::string sha256 = digest(raw);
  const double expires = clock->wall() + static_cast<double>(lifetime);

  store_.tx(tenant, [&](sql::Connection& c) {
    if (!_lock_policy(c, tenant).recovery_enabled.on) throw Denied(core::Refusals::recovery_disabled);
    // Purging comes before the totals, so rows removed here no longer count against the quota.
    _purge(c, OBJECTS, tenant);
    const sql::Row totals =
        c.execute("SELECT COALESCE(SUM(size), 0), COUNT(*) FROM pelmora_originals WHERE tenant = :tenant",
                  {{"tenant", tenant}})
            .rows.at(0);
    // SUM over no rows is NULL, hence the COALESCE to 0 for a tenant's first original. The sizes
    // are those of the plain bytes, and a save that lands exactly on the byte limit is accepted.
    if (totals.at(0).as_int() + size > tenant_object_limit || totals.at(1).as_int() >= kMaxOriginals) {
      throw Denied(refusals::original_storage_quota_exceeded);
    }
    // The primary key alone guards against a reused handle.
    c.defer(
        "INSERT INTO pelmora_originals (handle, tenant, principal, ciphertext, size, sha256, expires, reads, "
        "read_bytes) VALUES (:handle, :tenant, :principal, :ciphertext, :size, :sha256, :expires, 0, 0)",
        {{"handle", handle},
         {"tenant", tenant},
         {"principal", owner},
         {"ciphertext", sql::Bytes{_seal(raw, aad_of(tenant, owner, handle, sha256, expires))}},
         {"size", size},
         {"sha256", sha256},
         {"expires", expires}});
  });
  return core::JsonObject{{"handle", handle},
                          {"sha256", sha256},
                          {"bytes", size},
                          {"expires_at", expires},
                          {"contract", "byte_exact"},
                          {"retrieval", "/pelmora/originals/" + handle}};
}

// Common gate of reading and deleting. A malformed handle, an expired original and one held by
// another tenant or owner all give the same refusal, so the answer does not tell them apart.
sql::Row DurableState::_original(sql::Connection& conn, std::string_view tenant, std::string_view owner,
                                 const core::Json& handle) const {
  if (!_lock_policy(conn, tenant).recovery_enabled.on) throw Denied(core::Refusals::recovery_disabled);
  if (!handle.is_string() || !is_handle(handle.as_string())) throw Denied(refusals::original_not_found);
  // The expiry is tested in the query itself, so an expired row that is still stored is not
  // served. The for_update suffix is there because read_original writes back counters computed
  // from this row.
  sql::Result found = conn.execute(
      "SELECT handle, tenant, principal, ciphertext, size, sha256, expires, reads, read_bytes FROM pelmora_originals "
      "WHERE handle = :handle AND tenant = :tenant AND principal = :owner AND expires > :now" +
          std::string(conn.for_update()),
      {{"handle", handle.as_string()}, {"tenant", tenant}, {"owner", owner}, {"now", clock->wall()}});
  if (found.empty()) throw Denied(refusals::original_not_found);
  return std::move(found.rows.front());
}

// The budget is tested twice: before the original is opened, to turn away a spent one, and again
// once the size of the answer is known.
core::JsonObject DurableState::read_original(std::string_view tenant, std::string_view owner,
                                             const core::Json& handle, const OriginalRead& read) {
  return store_.tx(tenant, [&](sql::Connection& c) {
    const sql::Row row = _original(c, tenant, owner, handle);
    // Holds a string for certain, because _original has refused anything else.
    const std::string& name = handle.as_string();
    const std::int64_t reads = row["reads"].as_int();
    const std::int64_t read_bytes = row["read_bytes"].as_int();
    if (reads >= kMaxReads || read_bytes >= object_limit) throw Denied(refusals::retrieval_budget_exceeded);

    const std::string& sha256 = row["sha256"].as_text();
    const std::string raw =
        _open(row["ciphertext"].as_bytes(), aad_of(tenant, owner, name, sha256, row["expires"].as_double()));
    if (digest(raw) != sha256) throw Denied(brindlecoast::service::storage::kernel::refusals::stored_content_unavailable);
    const auto total = static_cast<std::int64_t>(raw.size());

    core::JsonObject out{{"handle", name}, {"sha256", sha256}, {"original_bytes", total}, {"mode", read.mode}};
    // A mode that is not a string becomes the empty text, matches no branch and is refused as
    // invalid.
    const std::string_view mode = read.mode.is_string() ? std::string_view(read.mode.as_string()) : "";
    std::int64_t returned = 0;
    if (mode == "bytes") {
      const std::int64_t start = integer(read.start, 0, total, core::Refusals::invalid_start);
      // The default end is cut at the end of the original: with a range limit of 400 and 1000
      // bytes in total, start 100 ends at 500 and start 800 at 1000. Only an end given by the
      // caller can exceed the range limit.
      const std::int64_t end = integer(read.end.is_null() ? Json(std::min(total, start + range_limit)) : read.end,
                                       start, total, core::Refusals::invalid_end);
      if (end - start > range_limit) throw Denied(refusals::retrieval_range_exceeded);
      const std::string_view selection =
          std::string_view(raw).substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
      // Counts the original's bytes, not the longer base64 text that carries them.
      returned = end - start;
      out.set("start", start);
      out.set("end", end);
      out.set("data_base64", core::base64_encode(selection));
      out.set("next_start", next_start(end, total));
      out.set("contract", "byte_exact");
    } else if (mode == "lines") {
      // Strict UTF-8: an encoded surrogate is not valid here either.
      if (!core::text::decode_utf8(raw)) throw Denied(refusals::original_not_utf8);
      const std::vector<std::string_view> lines = core::pychars::split_lines(raw);
      const auto count = static_cast<std::int64_t>(lines.size());
      const std::int64_t start = integer(read.start, 0, count, core::Refusals::invalid_start);
      const std::int64_t end = integer(read.end.is_null() ? Json(std::min(count, start + kDefaultLines)) : read.end,
                                       start, count, core::Refusals::invalid_end);
      std::string_view selection;
      // An empty range must skip this, since with end at 0 the index end - 1 would lie outside the
      // list.
      if (end > start) {
        // The lines are views into raw, so pointer differences give byte offsets. One slice from
        // the first line to the last keeps everything between them as stored, line endings
        // included.
        const std::size_t from = static_cast<std::size_t>(lines[static_cast<std::size_t>(start)].data() - raw.data());
        const std::string_view last = lines[static_cast<std::size_t>(end - 1)];
        selection = std::string_view(raw).substr(from, static_cast<std::size_t>(last.data() - raw.data()) + last.size() - from);
      }
      out.set("start", start);
      out.set("end", end);
      returned = static_cast<std::int64_t>(selection.size());
      out.set("text", std::string(selection));
      out.set("total_lines", count);
      out.set("next_start", next_start(end, count));
      out.set("contract", "byte_exact_utf8_range");
    } else if (mode == "json_pointer") {
      const Json& pointer = read.pointer;
      // The leading slash is checked here because resolve depends on it; the empty pointer is
      // allowed and names the whole document.
      if (!pointer.is_string() || core::text::length(pointer.as_string()) > kMaxPointer ||
          (!pointer.as_string().empty() && pointer.as_string()[0] != '/')) {
        throw Denied(refusals::invalid_json_pointer);
      }
      std::string text;
      try {
        if (!core::text::decode_utf8(raw)) throw Unavailable{};
        const Json document = core::strict_loads(raw);
        // The value is written out anew, so its spacing may differ from the original's; the
        // contract set below promises the value and not the bytes.
        text = core::dumps(resolve(document, pointer.as_string()));
        // A lone surrogate has no UTF-8 form to return.
        if (core::text::has_surrogate(text)) throw Unavailable{};
      } catch (const Unavailable&) {
        throw Denied(refusals::json_pointer_unavailable);
      } catch (const core::Rejected&) {
        // Not JSON, nested too deeply to read or write, a number beyond the
        // writer's limits.
        throw Denied(refusals::json_pointer_unavailable);
      }
      out.set("pointer", pointer);
      out.set("json", text);
      out.set("contract", "json_value_preserving");
      returned = static_cast<std::int64_t>(text.size());
    } else {
      throw Denied(refusals::invalid_retrieval_mode);
    }

    // Lines and JSON values meet the range limit only here, as their size was not known before. An
    // answer must fit whole: with an object limit of 1000 and 900 bytes already read, 200 more are
    // refused, not shortened.
    if (returned > range_limit || read_bytes + returned > object_limit) {
      throw Denied(refusals::retrieval_range_exceeded);
    }
    // Runs last, after every refusal, so only an answered read uses up budget.
    c.defer("UPDATE pelmora_originals SET reads = :reads, read_bytes = :read_bytes WHERE handle = :handle",
            {{"reads", reads + 1}, {"read_bytes", read_bytes + returned}, {"handle", name}});
    out.set("returned_bytes", returned);
    // The first read finds reads at 0 and reports 63 left. The byte budget may run out sooner.
    out.set("remaining_calls", kMaxReads - 1 - reads);
    return out;
  });
}

bool DurableState::delete_original(std::string_view tenant, std::string_view owner, const core::Json& handle) {
  store_.tx(tenant, [&](sql::Connection& c) {
    // Called for its refusals alone; the row is dropped. The ciphertext is not opened, so deleting
    // does not depend on the seal, and a second delete of the same handle is refused as not found.
    _original(c, tenant, owner, handle);
    c.defer("DELETE FROM pelmora_originals WHERE handle = :handle AND tenant = :tenant",
            {{"handle", handle.as_string()}, {"tenant", tenant}});
  });
  return true;
}

}  // namespace brindlecoast::service::durable
