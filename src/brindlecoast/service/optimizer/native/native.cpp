/*
 * Loads a shared library whose contents match a given SHA-256 and wraps its C entry points in
 * bounded calls. The constructor resolves the path, reads the file into memory, compares the
 * digest, and only then copies the bytes to a sealed memory file and opens that copy. The handle
 * and the copy's descriptor live together in one shared Library object, which the function
 * pointers depend on. Calls hand the library buffers of fixed capacity and test the returned count
 * before reading any record. A registration object at the end offers the loader to the codec.
 */
#include "brindlecoast/service/optimizer/native.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/core/descriptor.hpp"

namespace brindlecoast::service::optimizer::native {
namespace {

using core::InvalidValue;
using core::IoFailure;

std::string os_message(int error, std::string_view what, std::string_view path) {
  std::string message(what);
  message += ": ";
  message += std::strerror(error);
  message += ": '";
  message += path;
  message += "'";
  return message;
}

using core::Descriptor;

// The null check comes first because c_str() would end at that byte and realpath would resolve a
// shorter path than the one asked for. realpath follows all symbolic links, so O_NOFOLLOW in
// read_library does not refuse a configured link; it refuses a last component that is a link by
// the time of the open.
std::string resolve(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) throw InvalidValue("embedded null byte");
  const std::string request(path);
  char* resolved = ::realpath(request.c_str(), nullptr);
  if (resolved == nullptr) throw IoFailure(os_message(errno, "native library", request));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Reads the whole file through the one descriptor that is later hashed and
// copied, refusing a file that someone other than its owner could rewrite.
std::string read_library(const std::string& resolved) {
  // Non-blocking, so that a FIFO reaches the regular-file check below instead
  // of waiting for a writer forever.
  Descriptor fd(::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) throw IoFailure(os_message(errno, "native library", resolved));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw IoFailure(os_message(errno, "native library", resolved));
  if (!S_ISREG(st.st_mode)) throw IoFailure("native library is not a regular file: '" + resolved + "'");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw IoFailure("native library is writable by group or others: '" + resolved + "'");
  }
  std::string bytes;
  // The size is only a hint for the allocation; the loop reads until end of file, whatever fstat
  // reported.
  bytes.reserve(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)));
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoFailure(os_message(errno, "native library", resolved));
    }
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return bytes;
}

// A sealed anonymous file holding exactly `bytes`.
Descriptor sealed_copy(const std::string& bytes) {
  // Without MFD_ALLOW_SEALING the file starts out sealed against new seals, and the F_ADD_SEALS
  // below would fail.
  Descriptor fd(::memfd_create("pelmora-native", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (fd.get() < 0) throw IoFailure(os_message(errno, "native library copy", "memfd"));
  std::size_t written = 0;
  // A write may take fewer bytes than offered, so each round goes on from what was accepted.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoFailure(os_message(errno, "native library copy", "memfd"));
    }
    written += static_cast<std::size_t>(n);
  }
  // The seals come after the last write, since they forbid writing and resizing. F_SEAL_SEAL then
  // fixes the set of seals itself.
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    throw IoFailure(os_message(errno, "native library copy", "memfd"));
  }
  return fd;
}

// dlopen takes a name, not a descriptor; this one leads to the open file, so 7 gives
// "/proc/self/fd/7".
std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The loader recognises an already loaded object by the name it was opened
// with; a stale object loaded earlier through a descriptor number that has
// since been reused would be handed back instead of this one.
bool name_in_use(const std::string& name) {
  struct Search {
    const std::string* name;
    bool found;
  } search{&name, false};
  ::dl_iterate_phdr(
      [](struct dl_phdr_info* info, std::size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        // A nonzero return ends the walk over the loaded objects at the first match.
        if (info->dlpi_name != nullptr && *s->name == info->dlpi_name) s->found = true;
        return s->found ? 1 : 0;
      },
      &search);
  return search.found;
}

}  // namespace

// The destructor body runs before the members are destroyed, so the library is closed while its
// descriptor is still held. A null handle, left by a failed load, is skipped.
struct NativeIndex::Library {
  Descriptor copy;
  void* handle = nullptr;
  ~Library() {
    if (handle != nullptr) ::dlclose(handle);
  }
};

// Equal neighbouring lines share one run, line feed included: "a\na\nb" gives {0, 2, 2} and {4, 1,
// 1} as start, length and count.
std::vector<LineRun> portable_runs(std::string_view raw) {
  const std::vector<Run> runs = routines::line_runs(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  std::vector<LineRun> out;
  out.reserve(runs.size());
  for (const Run& r : runs) out.push_back(LineRun{r.start, r.length, r.count});
  return out;
}

NativeIndex::NativeIndex(std::string_view path, std::string_view sha256) {
  const std::string resolved = resolve(path);
  const std::string bytes = read_library(resolved);
  // This has to precede dlopen, which already runs the library's initialisers.
  if (core::sha256_hex(bytes) != sha256) throw InvalidValue("native binary checksum mismatch");

  auto library = std::make_shared<Library>();
  library->copy = sealed_copy(bytes);
  // If the name for descriptor 7 is taken, the duplicate gets the lowest free number from 8 up and
  // refers to the same sealed file. The numbers only rise, so the loop ends at an unused name or
  // when fcntl fails.
  while (name_in_use(fd_path(library->copy.get()))) {
    Descriptor higher(::fcntl(library->copy.get(), F_DUPFD_CLOEXEC, library->copy.get() + 1));
    if (higher.get() < 0) throw IoFailure(os_message(errno, "native library copy", "memfd"));
    library->copy = std::move(higher);
  }
  // RTLD_NOW makes an unresolved function fail here rather than in the middle of a later call;
  // RTLD_LOCAL keeps the library's symbols from serving objects loaded afterwards.
  library->handle = ::dlopen(fd_path(library->copy.get()).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library->handle == nullptr) {
    const char* error = ::dlerror();
    throw IoFailure(std::string("native library cannot be loaded: '") + resolved + "': " +
                    (error != nullptr ? error : "unknown error"));
  }
  // symbol() reads library_, so it must be set before the lookup. If the lookup throws, the
  // destruction of this member closes the library.
  library_ = std::move(library);
  fn_ = reinterpret_cast<LineRunsFn>(symbol("pelmora_line_runs"));
}

NativeIndex::~NativeIndex() = default;

void* NativeIndex::symbol(const char* name) const {
  ::dlerror();
  void* address = ::dlsym(library_->handle, name);
  if (address == nullptr) throw MissingEntryPoint(std::string("native library has no entry point ") + name);
  return address;
}

std::vector<LineRun> NativeIndex::runs(std::string_view raw) const {
  if (raw.size() > MAX_RUN_INPUT_BYTES) throw InvalidValue("native input limit");
  const auto newlines = static_cast<std::size_t>(std::count(raw.begin(), raw.end(), '\n'));
  // Each run holds at least one line and one byte, which bounds the number of runs. "a\na\nb" has
  // 2 line feeds and 5 bytes, so 3 records suffice; empty input gives 0.
  const std::size_t capacity = std::min(newlines + 1, raw.size());
  std::vector<Run> records(capacity, Run{0, 0, 0});
  static const std::uint8_t kNoBytes = 0;
  Run none{0, 0, 0};
  // Empty input still passes valid pointers, to a dummy byte and a dummy record, with both sizes
  // 0.
  const auto* data = raw.empty() ? &kNoBytes : reinterpret_cast<const std::uint8_t*>(raw.data());
  const std::size_t written = fn_(data, raw.size(), capacity == 0 ? &none : records.data(), capacity);
  // The count comes from the library, and the loop below indexes `records` with it.
  if (written > capacity) throw InvalidValue("native output limit");
  std::vector<LineRun> out;
  out.reserve(written);
  for (std::size_t i = 0; i < written; ++i) out.push_back(LineRun{records[i].start, records[i].length, records[i].count});
  return out;
}

NativePhraseIndex::NativePhraseIndex(std::string_view path, std::string_view sha256) : NativeIndex(path, sha256) {
  // The base constructor has already loaded the library, so only the second entry point is left to
  // find.
  rank_ = reinterpret_cast<RankFn>(symbol("pelmora_phrase_rank"));
}

Ranking NativePhraseIndex::phrases(std::string_view text, std::span<const std::vector<Span>> span_sets) const {
  if (span_sets.size() > MAX_SPAN_SETS || core::text::length(text) > MAX_PHRASE_TEXT_CHARS) {
    throw InvalidValue("native phrase size limit");
  }
  std::vector<std::uint32_t> units;
  units.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = core::text::next(text, pos);
    if (core::text::is_surrogate(cp)) {
      // The position counts characters, not bytes, as units holds one entry per character decoded
      // so far.
      throw InvalidValue("'utf-32-le' codec can't encode character in position " + std::to_string(units.size()) +
                         ": surrogates not allowed");
    }
    units.push_back(static_cast<std::uint32_t>(cp));
  }

  std::array<std::vector<Span>, MAX_SPAN_SETS> sets;
  for (std::size_t i = 0; i < span_sets.size(); ++i) {
    const std::vector<Span>& set = span_sets[i];
    // These are the bounds the portable ranking applies to its own sets. A set left out here or
    // not given stays empty and goes to the library as a dummy pointer with count 0.
    if (set.size() >= routines::kMinSpans && set.size() <= routines::kMaxSpans) sets[i] = set;
  }
  std::array<Phrase, routines::kMaxRanked> rows{};
  static const std::uint32_t kNoUnits = 0;
  static const Span kNoSpans{0, 0};
  const std::size_t written =
      rank_(units.empty() ? &kNoUnits : units.data(), units.size(), sets[0].empty() ? &kNoSpans : sets[0].data(),
            sets[0].size(), sets[1].empty() ? &kNoSpans : sets[1].data(), sets[1].size(), rows.data(), rows.size());
  if (written > rows.size()) throw InvalidValue("native phrase result invalid");

  const std::uint64_t n = units.size();
  Ranking ranking;
  ranking.reserve(written);
  for (std::size_t i = 0; i < written; ++i) {
    const Phrase& row = rows[i];
    // Testing start first keeps n - start from wrapping, and comparing length with the rest avoids
    // a sum that could overflow: with n = 10, start 8 and length 3 fail because 3 > 2. The copy
    // loop below relies on this.
    if (row.start > n || row.length > n - row.start || row.length < routines::kMinPhraseChars ||
        row.length > routines::kMaxPhraseChars || row.count < routines::kMinCount) {
      throw InvalidValue("native phrase range invalid");
    }
    RankedPhrase entry;
    // A phrase of 20 characters counted 3 times scores 40; a product beyond 64 bits becomes the
    // largest value instead of wrapping to a small score.
    if (__builtin_mul_overflow(row.length, row.count - 1, &entry.score)) {
      entry.score = std::numeric_limits<std::uint64_t>::max();
    }
    for (std::uint64_t k = row.start; k < row.start + row.length; ++k) {
      core::text::append(entry.phrase, static_cast<char32_t>(units[static_cast<std::size_t>(k)]));
    }
    ranking.push_back(std::move(entry));
  }
  return ranking;
}

// codec::configure_native builds the line-run index with this loader.
namespace {
std::shared_ptr<const standalone::codec::LineRunIndex> load_line_run_index(std::string_view path,
                                                                          std::string_view sha256) {
  return std::make_shared<const NativeIndex>(path, sha256);
}
// Constructing this object during static initialisation registers the loader, so no function here
// has to be called for it.
const standalone::codec::LineRunIndexLoaderRegistration kLoaderRegistration(&load_line_run_index);
}  // namespace

}  // namespace brindlecoast::service::optimizer::native
