#pragma once
// Signed model bundles and guarded inference. A model enters only as a local
// file an operator names, with a JSON manifest signed by Ed25519: before any
// session exists the signature is verified over the manifest's canonical
// form against a key the caller supplies (there is no built-in key), the
// manifest's members are checked, and the model file's size and SHA-256 are
// compared with the manifest's. At most max_bytes + 1 bytes of the file are
// ever read.
//
// Inference runs on our own small ONNX runtime: a reader of the few protobuf
// messages a model is made of and a float32 evaluator of MatMul, Gemm, Add,
// Mul, Relu, Sigmoid, Tanh and Identity (no platform runtime exists to call).
// A model with another operator, another IR version or operator set, or a
// shape that cannot be settled when the session is made is refused then, not
// at its first run. Sessions are read-only: any number of threads may run
// one at once, each run on the calling thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::optimizer::models {

inline constexpr std::string_view MANIFEST_SCHEMA = "pelmora.model.v1";
inline constexpr std::int64_t MAX_MODEL_BYTES = 1000000000;
inline constexpr std::size_t MAX_INPUT_ELEMENTS = 32768;
inline constexpr std::int64_t IR_VERSION = 10;
inline constexpr std::int64_t OPSET_VERSION = 18;

// A signature that does not verify over the canonical form.
class SignatureError : public core::Error {
 public:
  explicit SignatureError(const std::string& message) : core::Error(message, "signature_invalid") {}
};

// The canonical signing form: members sorted by key at every level, no
// white space, ASCII only (every character outside U+0020..U+007E escaped as
// \u with lower-case hexadecimal, surrogate pairs above U+FFFF), integers in
// plain decimal of any size, other numbers as the double they read as in
// shortest round-trip form. InvalidValue for a non-finite number.
std::string canonical_form(const core::Json& manifest);

// Strict standard base64: the RFC 4648 alphabet, "=" padding to a multiple
// of four, nothing else (no white space, no URL-safe letters, no missing
// padding, no bits set past the last byte). DecodeError otherwise.
std::string decode_base64(std::string_view text);
std::string encode_base64(std::string_view bytes);

// Verifies `signature` (base64 of 64 bytes) over canonical_form(manifest)
// with the Ed25519 key `trusted_public_key` (base64 of 32 bytes), then checks
// schema, license, version and max_bytes ("invalid model manifest"). Returns
// the manifest. DecodeError for bad base64, InvalidValue for a key that is
// not 32 bytes, SignatureError when it does not verify.
const core::JsonObject& verify_manifest(const core::JsonObject& manifest, std::string_view signature,
                                        std::string_view trusted_public_key);

// At most `limit` bytes from the start of the file at `path`, never more
// read; with `regular_only`, IoFailure for anything but an ordinary file
// (a FIFO or a device is not waited on). IoFailure when it cannot be read.
std::string read_prefix(const std::string& path, std::size_t limit, bool regular_only);

// An n-dimensional array of 32-bit floats, row major.
struct Tensor {
  std::vector<std::int64_t> shape;
  std::vector<float> data;
};

// A loaded model: its graph checked and its shapes settled. Read-only.
class Session {
 public:
  // InvalidValue naming what is refused: a malformed model, an IR version
  // other than 10, an operator set other than the default domain at 18, an
  // operator outside the list, a value used before it is made, a shape that
  // does not settle.
  static std::shared_ptr<const Session> load(std::string_view model_bytes);

  virtual ~Session() = default;
  // The declared graph inputs (initializers excluded) and outputs, in order.
  virtual const std::vector<std::string>& input_names() const = 0;
  virtual const std::vector<std::string>& output_names() const = 0;
  // Every output, in declared order. InvalidValue when an input's shape
  // does not fit the graph's.
  virtual std::vector<Tensor> run(const std::map<std::string, Tensor>& inputs) const = 0;
};

// A verified manifest with the session of the model it names.
class ONNXSelector {
 public:
  // Verifies the manifest, reads at most max_bytes + 1 bytes of the model
  // ("model integrity failure" when more, or when the SHA-256 differs from
  // the manifest's `sha256`; MissingKey "sha256" when it has none; IoFailure
  // when the file cannot be read), checks `threads` (an integer from 1 to
  // 4, "invalid inference concurrency") and loads the session from the bytes
  // read. A run never uses more than `threads` threads.
  ONNXSelector(const std::string& model_path, const core::JsonObject& manifest, std::string_view signature,
               std::string_view public_key, const core::Json& threads = core::Json(1));

  const core::JsonObject& manifest() const noexcept { return manifest_; }

  // "model inputs differ" when the names differ from the session's inputs;
  // "inference input limit" for an input of more than 32,768 elements.
  std::vector<Tensor> infer(const std::map<std::string, Tensor>& inputs) const;

 private:
  core::JsonObject manifest_;
  std::shared_ptr<const Session> session_;
};

}  // namespace brindlecoast::service::optimizer::models
