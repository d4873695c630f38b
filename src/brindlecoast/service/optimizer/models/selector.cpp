// The guarded session: verified manifest, bounded read, integrity, threads.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "brindlecoast/core/descriptor.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/optimizer/models.hpp"

namespace brindlecoast::service::optimizer::models {

// Returns at most `limit` bytes from the start of the file, so a full result does not tell whether
// the file goes on. With `regular_only` the open is non-blocking, so a FIFO reaches the fstat
// check instead of waiting for a writer.
std::string read_prefix(const std::string& path, std::size_t limit, bool regular_only) {
  const core::Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (regular_only ? O_NONBLOCK : 0)));
  if (fd.get() < 0) throw core::IoFailure(std::string(std::strerror(errno)) + ": '" + path + "'");
  struct stat info {};
  if (regular_only && (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))) {
    throw core::IoFailure("Not a regular file: '" + path + "'");
  }
  std::string out;
  // The buffer doubles only when full: a 3 MiB limit goes 1, 2, 3 MiB. It must have room before
  // each read, because a read of zero bytes returns 0 and would pass for the end of the file.
  out.resize(std::min<std::size_t>(limit, std::size_t{1} << 20));
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      if (out.size() == limit) break;
      out.resize(std::min(limit, out.size() * 2));
    }
    const ssize_t n = ::read(fd.get(), out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw core::IoFailure(std::string(std::strerror(errno)) + ": '" + path + "'");
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  return out;
}

ONNXSelector::ONNXSelector(const std::string& model_path, const core::JsonObject& manifest, std::string_view signature,
                           std::string_view public_key, const core::Json& threads)
    : manifest_(verify_manifest(manifest, signature, public_key)) {
  const auto max_bytes = static_cast<std::size_t>(manifest_.at("max_bytes").as_int());
  // The extra byte tells a file of exactly max_bytes from a longer one: with 100, a result of 101
  // bytes is refused and one of 100 goes on to the digest check.
  const std::string bytes = read_prefix(model_path, max_bytes + 1, false);
  if (bytes.size() > max_bytes) throw core::InvalidValue("model integrity failure");
  const core::Json* sha256 = manifest_.find("sha256");
  if (sha256 == nullptr) throw core::MissingKey("sha256");
  if (!sha256->is_string() || core::sha256_hex(bytes) != sha256->as_string()) {
    throw core::InvalidValue("model integrity failure");
  }
  if (!threads.is_int64() || threads.as_int() < 1 || threads.as_int() > 4) {
    throw core::InvalidValue("invalid inference concurrency");
  }
  // The session is built from the very bytes that were hashed; the path is not opened again.
  session_ = Session::load(bytes);
}

std::vector<Tensor> ONNXSelector::infer(const std::map<std::string, Tensor>& inputs) const {
  const std::vector<std::string>& names = session_->input_names();
  if (inputs.size() != names.size()) throw core::InvalidValue("model inputs differ");
  for (const std::string& name : names) {
    if (!inputs.contains(name)) throw core::InvalidValue("model inputs differ");
  }
  for (const auto& [name, tensor] : inputs) {
    std::size_t count = 1;
    for (const std::int64_t d : tensor.shape) {
      // Dividing the limit keeps the product from wrapping before it is compared. A zero dimension
      // makes the count 0, an empty shape leaves it at 1, and shape {2, 3} needs exactly 6 values.
      if (d < 0 || (d > 0 && count > MAX_INPUT_ELEMENTS / static_cast<std::size_t>(d))) {
        throw core::InvalidValue("inference input limit");
      }
      count *= static_cast<std::size_t>(d);
    }
    if (count > MAX_INPUT_ELEMENTS || tensor.data.size() != count) throw core::InvalidValue("inference input limit");
  }
  return session_->run(inputs);
}

}  // namespace brindlecoast::service::optimizer::models
