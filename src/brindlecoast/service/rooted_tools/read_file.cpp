// Confined file reads and the read_evidence result.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/rooted.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/rooted_tools.hpp"
#include "brindlecoast/standalone/codec/envelopes.hpp"

namespace brindlecoast::service::rooted_tools {

using core::InvalidValue;
using core::Json;

// The path is judged on its text first, then opened, then measured through the open descriptor, so
// the type and size checks apply to the same file that is read, even if the name is replaced
// meanwhile.
std::string read_rooted_file(const std::string& root, std::string_view path) {
  const core::RelativePath parts = core::split_relative(path);
  if (!parts.inside()) throw InvalidValue(std::string(kOutsideRoot));
  const core::Descriptor file = core::open_below(root, parts.parts);
  struct stat st;
  if (::fstat(file.get(), &st) != 0) {
    throw core::IoFailure(std::string(std::strerror(errno)) + ": '" + std::string(path) + "'");
  }
  // Exactly 1,000,000 bytes passes. The cast to unsigned also turns a negative size into a huge
  // one, which is refused.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
    throw InvalidValue(std::string(kNotBoundedFile));
  }
  // One byte over the limit, so that a file that grew since fstat shows it.
  std::string bytes = core::read_capped(file.get(), kMaxFileBytes + 1, path, static_cast<std::size_t>(st.st_size));
  // For example, a file measured at 999,990 bytes that has since grown to 1,200,000 is read up to
  // 1,000,001 bytes and refused here rather than returned cut short.
  if (bytes.size() > kMaxFileBytes) throw InvalidValue(std::string(kGrew));
  return core::text::decode_utf8_strict(bytes);
}

Json read_evidence(const std::string& root, std::string_view path, bool verbatim) {
  std::string text = read_rooted_file(root, path);
  Json encoding;
  if (!verbatim) {
    standalone::codec::Encoded packed = standalone::codec::encode_text(text);
    // Without a kind the codec's text is ignored: the file's own text stays and the encoding
    // remains null.
    if (packed.kind) {
      text = std::move(packed.text);
      encoding = Json(std::move(*packed.kind));
    }
  }
  core::JsonObject out;
  out.insert("text", Json(std::move(text)));
  out.insert("encoding", std::move(encoding));
  // The path has already passed the inside() check in read_rooted_file, so splitting it again only
  // normalizes it.
  out.insert("path", Json(core::split_relative(path).normal()));
  out.insert("original_available", Json(true));
  return Json(std::move(out));
}

}  // namespace brindlecoast::service::rooted_tools
