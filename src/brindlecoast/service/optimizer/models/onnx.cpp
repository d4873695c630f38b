// A small ONNX runtime: the protobuf messages of a model, its graph checked
// and its shapes settled once, and a float32 evaluator of a few operators.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/optimizer/models.hpp"

namespace brindlecoast::service::optimizer::models {

namespace {

// Being noreturn, it may end a function that returns a value, as in varint, without a dummy return
// after it.
[[noreturn]] void refuse(const std::string& what) { throw core::InvalidValue("unsupported ONNX model: " + what); }

constexpr std::int32_t kFloat = 1;  // TensorProto.FLOAT
// read_graph tests this before adding a node, so a graph of exactly 4096 nodes is accepted.
constexpr std::size_t kMaxNodes = 4096;
// Caps one initializer's element count at 2^28, which also keeps the byte count, four times that,
// far from overflowing a 64-bit size.
constexpr std::size_t kMaxElements = std::size_t{1} << 28;

// ---- Protobuf wire format -------------------------------------------------------

class Reader {
 public:
  // Holds a view and copies nothing, so the bytes must outlive the reader. Every read checks the
  // remaining length before moving at_, which keeps at_ at or below the size and makes the
  // subtraction p_.size() - at_ valid.
  explicit Reader(std::string_view bytes) : p_(bytes) {}
  bool done() const noexcept { return at_ >= p_.size(); }

  // Seven bits come from each byte, lowest group first, and a clear top bit ends the number. The
  // bytes AC 02 give 0x2C + (2 << 7) = 300. The loop allows ten bytes, which a negative int64
  // needs.
  std::uint64_t varint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at_ >= p_.size()) refuse("truncated varint");
      const auto byte = static_cast<unsigned char>(p_[at_++]);
      value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    refuse("varint too long");
  }

  // The next field's number and wire type.
  std::pair<std::uint32_t, int> tag() {
    const std::uint64_t key = varint();
    // The key holds the field number above three bits of wire type: 0x12 is field 2 with wire type
    // 2. Numbers outside 1 to 2^29 - 1 are not valid in protobuf.
    if ((key >> 3) == 0 || (key >> 3) > 0x1FFFFFFF) refuse("bad field number");
    return {static_cast<std::uint32_t>(key >> 3), static_cast<int>(key & 7)};
  }

  std::string_view bytes() {
    const std::uint64_t n = varint();
    // Comparing with what remains, rather than testing at_ + n, keeps a huge length from wrapping
    // around and passing.
    if (n > p_.size() - at_) refuse("truncated field");
    const std::string_view out = p_.substr(at_, static_cast<std::size_t>(n));
    at_ += static_cast<std::size_t>(n);
    return out;
  }

  std::uint32_t fixed32() {
    if (p_.size() - at_ < 4) refuse("truncated fixed32");
    std::uint32_t v;
    std::memcpy(&v, p_.data() + at_, 4);
    at_ += 4;
    return v;
  }

  float float32() {
    const std::uint32_t bits = fixed32();
    float f;
    // Copies the bit pattern; a cast would convert the integer's numeric value instead.
    std::memcpy(&f, &bits, 4);
    return f;
  }

  // Moves past a payload whose tag has already been read. The wire type alone gives its extent, so
  // unknown fields can be passed over, still with the truncation checks.
  void skip(int wire) {
    switch (wire) {
      case 0:
        varint();
        return;
      case 1:
        if (p_.size() - at_ < 8) refuse("truncated fixed64");
        at_ += 8;
        return;
      case 2:
        bytes();
        return;
      case 5:
        fixed32();
        return;
      default:
        // Wire types 3 and 4, the old group markers, end here, as do the unassigned 6 and 7.
        refuse("unsupported wire type");
    }
  }

 private:
  std::string_view p_;
  std::size_t at_ = 0;
};

// The visitors call this before reading a payload they know, because a payload read under the
// wrong framing would leave the reader in the middle of a field.
void expect_wire(int wire, int expected) {
  if (wire != expected) refuse("field of the wrong wire type");
}

// Calls visit(field, wire, reader) for each field of the message; a field
// the visitor does not take (it returns false) is skipped.
template <typename Visit>
void each_field(std::string_view message, Visit&& visit) {
  // A visitor that returns false must not have read from the reader, since skip then consumes the
  // payload; one that returns true must have consumed it completely. Breaking either rule makes
  // the next tag come from the wrong offset.
  Reader r(message);
  while (!r.done()) {
    const auto [field, wire] = r.tag();
    if (!visit(field, wire, r)) r.skip(wire);
  }
}

// A length-delimited field's bytes, or a varint field's value.
std::string_view bytes_field(int wire, Reader& r) {
  expect_wire(wire, 2);
  return r.bytes();
}
// Negative values travel as their 64-bit two's complement, so the cast restores them: ten bytes
// encoding 2^64 - 1 become -1.
std::int64_t int_field(int wire, Reader& r) {
  expect_wire(wire, 0);
  return static_cast<std::int64_t>(r.varint());
}


// ---- The messages ---------------------------------------------------------------

// A dimension: a fixed size, or a name (symbolic), or neither (unknown).
struct Dim {
  std::optional<std::int64_t> value;
  std::string param;
};

// An elem_type of 0 means that no type was read. It differs from kFloat, so the constructor
// refuses such an input or output.
struct ValueInfo {
  std::string name;
  std::int32_t elem_type = 0;
  // Separates a missing shape from a shape without dimensions, which is a scalar; dims is empty in
  // both cases.
  bool has_shape = false;
  std::vector<Dim> dims;
};

// At most a float and an integer are kept, the two kinds that Gemm's settings use. settle tests
// which of them is present instead of reading the declared type.
struct Attribute {
  std::string name;
  std::optional<float> f;
  std::optional<std::int64_t> i;
};

struct Node {
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::string op_type;
  std::string domain;
  std::vector<Attribute> attributes;
};

struct Initializer {
  std::string name;
  Tensor tensor;
};

struct Graph {
  std::vector<Node> nodes;
  std::vector<Initializer> initializers;
  std::vector<ValueInfo> inputs;
  std::vector<ValueInfo> outputs;
};

// The optional stays empty unless a size field is present, so a written size of 0 is distinct from
// no size at all.
Dim read_dim(std::string_view bytes) {
  Dim dim;
  each_field(bytes, [&](std::uint32_t field, int wire, Reader& r) {
    if (field == 1) {
      dim.value = int_field(wire, r);
    } else if (field == 2) {
      dim.param = std::string(bytes_field(wire, r));
    } else {
      return false;
    }
    return true;
  });
  return dim;
}

// TypeProto.tensor_type: the element type and the shape's dimensions.
void read_tensor_type(std::string_view bytes, ValueInfo& info) {
  each_field(bytes, [&](std::uint32_t field, int wire, Reader& r) {
    if (field == 1) {
      info.elem_type = static_cast<std::int32_t>(int_field(wire, r));
    } else if (field == 2) {
      info.has_shape = true;
      // The outer visitor unwraps the shape message and the inner one handles each dimension in
      // it. Dimensions are appended in file order, which is the axis order.
      each_field(bytes_field(wire, r), [&](std::uint32_t dim_field, int dim_wire, Reader& shape) {
        if (dim_field != 1) return false;
        info.dims.push_back(read_dim(bytes_field(dim_wire, shape)));
        return true;
      });
    } else {
      return false;
    }
    return true;
  });
}

ValueInfo read_value_info(std::string_view bytes) {
  ValueInfo info;
  each_field(bytes, [&](std::uint32_t field, int wire, Reader& r) {
    if (field == 1) {
      info.name = std::string(bytes_field(wire, r));
    } else if (field == 2) {
      bool tensor_type = false;
      each_field(bytes_field(wire, r), [&](std::uint32_t type_field, int type_wire, Reader& type) {
        if (type_field != 1) return false;
        tensor_type = true;
        read_tensor_type(bytes_field(type_wire, type), info);
        return true;
      });
      // Reached when a type message is present without a tensor type, as for a sequence or map. A
      // value with no type message at all passes here with elem_type 0.
      if (!tensor_type) refuse("a value that is not a tensor");
    } else {
      return false;
    }
    return true;
  });
  return info;
}

// Reads the fields in whatever order they come and judges them together only after the loop, since
// the data may precede the type or the dimensions.
Initializer read_tensor(std::string_view bytes) {
  Initializer out;
  std::int32_t data_type = 0;
  std::vector<float> float_data;
  // A view into the model bytes, used only until the copy below. Being optional, it tells raw data
  // that is present but empty from raw data that is absent.
  std::optional<std::string_view> raw;
  Reader r(bytes);
  while (!r.done()) {
    const auto [field, wire] = r.tag();
    switch (field) {
      case 1:  // dims, packed or not
        if (wire == 2) {
          // A packed field is one length-delimited run of varints without tags, so a reader of its
          // own ends exactly where the run does.
          Reader packed(r.bytes());
          while (!packed.done()) out.tensor.shape.push_back(static_cast<std::int64_t>(packed.varint()));
        } else {
          expect_wire(wire, 0);
          out.tensor.shape.push_back(static_cast<std::int64_t>(r.varint()));
        }
        break;
      case 2:
        expect_wire(wire, 0);
        data_type = static_cast<std::int32_t>(r.varint());
        break;
      case 4:  // float_data, packed or not
        if (wire == 2) {
          Reader packed(r.bytes());
          while (!packed.done()) float_data.push_back(packed.float32());
        } else {
          expect_wire(wire, 5);
          float_data.push_back(r.float32());
        }
        break;
      case 8:
        expect_wire(wire, 2);
        out.name = std::string(r.bytes());
        break;
      case 9:
        expect_wire(wire, 2);
        raw = r.bytes();
        break;
      case 3:
      case 5:
      case 6:
      case 7:
      case 10:
      case 11:
      case 13:
      case 14:
        refuse("an initializer that is not plain float data");
      default:
        r.skip(wire);
    }
  }
  // data_type starts at 0, so a tensor that does not state its type is refused too.
  if (data_type != kFloat) refuse("an initializer that is not float32");
  // Starts at 1 so that a tensor without dimensions is a scalar holding one element.
  std::size_t count = 1;
  for (const std::int64_t d : out.tensor.shape) {
    // Dividing the limit tests the product before it is formed. With count at 2^20 and d at 2^9
    // the quotient is 2^19, so the tensor is refused before count could become 2^29. A size of 0
    // is allowed and makes count 0.
    if (d < 0 || (d > 0 && count > kMaxElements / static_cast<std::size_t>(d))) refuse("an initializer too large");
    count *= static_cast<std::size_t>(d);
  }
  if (raw) {
    // Data must arrive in one form only. Raw data has four bytes for each element, so shape (2,3)
    // needs exactly 24; the equality is what keeps the memcpy within both buffers.
    if (!float_data.empty() || raw->size() != count * 4) refuse("initializer data of the wrong size");
    out.tensor.data.resize(count);
    std::memcpy(out.tensor.data.data(), raw->data(), raw->size());
  } else {
    if (float_data.size() != count) refuse("initializer data of the wrong size");
    out.tensor.data = std::move(float_data);
  }
  return out;
}

Attribute read_attribute(std::string_view bytes) {
  Attribute a;
  each_field(bytes, [&](std::uint32_t field, int wire, Reader& r) {
    if (field == 1) {
      a.name = std::string(bytes_field(wire, r));
    } else if (field == 2) {
      expect_wire(wire, 5);
      a.f = r.float32();
    } else if (field == 3) {
      a.i = int_field(wire, r);
    } else if (field == 21) {
      refuse("an attribute reference");
    } else if (field != 20 && field != 13) {  // beside the type and the doc string
      // Strings, tensors, lists and subgraphs stop the load here instead of being skipped, because
      // ignoring one could change what the node computes.
      refuse("an attribute of an unsupported kind");
    } else {
      return false;
    }
    return true;
  });
  return a;
}

// Inputs and outputs keep their file order, which settle relies on: Gemm's third input is its
// bias. Omitted op_type and domain stay empty strings.
Node read_node(std::string_view bytes) {
  Node node;
  each_field(bytes, [&](std::uint32_t field, int wire, Reader& r) {
    switch (field) {
      case 1:
        node.inputs.emplace_back(bytes_field(wire, r));
        return true;
      case 2:
        node.outputs.emplace_back(bytes_field(wire, r));
        return true;
      case 4:
        node.op_type = std::string(bytes_field(wire, r));
        return true;
      case 5:
        node.attributes.push_back(read_attribute(bytes_field(wire, r)));
        return true;
      case 7:
        node.domain = std::string(bytes_field(wire, r));
        return true;
      default:
        return false;
    }
  });
  return node;
}

// Node order is preserved because the session runs nodes as listed. Fields not handled here, such
// as the shape hints for intermediate values, are skipped; settle works those shapes out itself.
Graph read_graph(std::string_view bytes) {
  Graph g;
  each_field(bytes, [&](std::uint32_t field, int wire, Reader& r) {
    switch (field) {
      case 1:
        if (g.nodes.size() == kMaxNodes) refuse("too many nodes");
        g.nodes.push_back(read_node(bytes_field(wire, r)));
        return true;
      case 5:
        g.initializers.push_back(read_tensor(bytes_field(wire, r)));
        return true;
      case 11:
        g.inputs.push_back(read_value_info(bytes_field(wire, r)));
        return true;
      case 12:
        g.outputs.push_back(read_value_info(bytes_field(wire, r)));
        return true;
      case 15:
        // Skipping this field would lose constants and only show later as a misleading complaint
        // about an unmade value.
        refuse("sparse initializers");
      default:
        return false;
    }
  });
  return g;
}

// The defaults stand for absent fields and do not load: version 0 is refused, as are an empty
// opset list and a missing graph.
struct Model {
  std::int64_t ir_version = 0;
  std::vector<std::pair<std::string, std::int64_t>> opsets;
  std::optional<Graph> graph;
};

Model read_model(std::string_view bytes) {
  Model m;
  each_field(bytes, [&](std::uint32_t field, int wire, Reader& r) {
    if (field == 1) {
      m.ir_version = int_field(wire, r);
    } else if (field == 7) {
      // Checked before the second graph is parsed, so it neither replaces the first nor costs any
      // work.
      if (m.graph) refuse("two graphs");
      m.graph = read_graph(bytes_field(wire, r));
    } else if (field == 8) {
      // An opset entry without a domain keeps the empty name, which is the default ONNX domain.
      std::pair<std::string, std::int64_t> entry{"", 0};
      each_field(bytes_field(wire, r), [&](std::uint32_t opset_field, int opset_wire, Reader& opset) {
        if (opset_field == 1) {
          entry.first = std::string(bytes_field(opset_wire, opset));
        } else if (opset_field == 2) {
          entry.second = int_field(opset_wire, opset);
        } else {
          return false;
        }
        return true;
      });
      m.opsets.push_back(std::move(entry));
    } else if (field == 20 || field == 25) {
      // Functions could define operators that the evaluator does not know, so they are refused at
      // load.
      refuse("training information or functions");
    } else {
      return false;
    }
    return true;
  });
  return m;
}

// ---- Shapes ---------------------------------------------------------------------

// A settled dimension: a size, or the name of a symbolic one.
using SymDim = std::variant<std::int64_t, std::string>;
using SymShape = std::vector<SymDim>;

// Variant equality compares the kind first: size 4 never equals a dimension named "4", and two
// named dimensions match only by the same name.
bool same_dim(const SymDim& a, const SymDim& b) { return a == b; }

// Numpy broadcasting of two settled shapes; nothing when they do not settle.
std::optional<SymShape> broadcast(const SymShape& a, const SymShape& b) {
  const std::size_t rank = std::max(a.size(), b.size());
  SymShape out(rank);
  for (std::size_t k = 0; k < rank; ++k) {
    // Shapes are aligned at their last dimension; a null pointer marks a leading dimension that
    // the shorter shape lacks.
    const SymDim* da = k < rank - a.size() ? nullptr : &a[k - (rank - a.size())];
    const SymDim* db = k < rank - b.size() ? nullptr : &b[k - (rank - b.size())];
    // An absent dimension counts as 1. Hence both pointers are non-null once same_dim dereferences
    // them: a null da takes the first branch, and a null db ends the second test early.
    const auto one = [](const SymDim* d) { return d == nullptr || (std::holds_alternative<std::int64_t>(*d) && std::get<std::int64_t>(*d) == 1); };
    if (one(da)) {
      out[k] = db ? *db : SymDim{std::int64_t{1}};
    } else if (one(db) || same_dim(*da, *db)) {
      out[k] = *da;
    } else {
      // A name against a size other than 1 does not settle, because the name's size is unknown
      // until a run. (N,1) with (4) gives (N,4), but (N) with (4) gives nothing.
      return std::nullopt;
    }
  }
  return out;
}

// Used in refusal messages; a named batch of rows with four columns reads as (N,4).
std::string describe(const SymShape& shape) {
  std::string out = "(";
  for (std::size_t k = 0; k < shape.size(); ++k) {
    if (k) out += ",";
    out += std::holds_alternative<std::int64_t>(shape[k]) ? std::to_string(std::get<std::int64_t>(shape[k]))
                                                           : std::get<std::string>(shape[k]);
  }
  return out + ")";
}

enum class Op { MatMul, Gemm, Add, Mul, Relu, Sigmoid, Tanh, Identity };

// One node made ready to run, with names replaced by slot numbers so that run needs no lookup by
// name for it. The last four members matter only for Gemm, and their initial values are the ONNX
// defaults.
struct Step {
  Op op;
  std::vector<std::size_t> inputs;  // value slots
  std::size_t output;
  float alpha = 1.0f;
  float beta = 1.0f;
  bool trans_a = false;
  bool trans_b = false;
};

// ---- Evaluation -----------------------------------------------------------------

std::size_t elements(const std::vector<std::int64_t>& shape) {
  std::size_t n = 1;
  for (const std::int64_t d : shape) n *= static_cast<std::size_t>(d);
  return n;
}

// Numpy broadcasting of concrete shapes (already checked at load, and again
// here for the run's own sizes).
std::vector<std::int64_t> broadcast_shape(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b) {
  const std::size_t rank = std::max(a.size(), b.size());
  std::vector<std::int64_t> out(rank);
  for (std::size_t k = 0; k < rank; ++k) {
    const std::int64_t da = k < rank - a.size() ? 1 : a[k - (rank - a.size())];
    const std::int64_t db = k < rank - b.size() ? 1 : b[k - (rank - b.size())];
    // Sizes must be equal or one of them must be 1. Taking the other side when da is 1 also lets 1
    // against 0 give 0.
    if (da != db && da != 1 && db != 1) throw core::InvalidValue("inference input shapes do not broadcast");
    out[k] = da == 1 ? db : da;
  }
  return out;
}

// The flat index into `shape` (broadcast to `out`) of each element of `out`.
std::vector<std::size_t> broadcast_index(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& out) {
  const std::size_t n = elements(out);
  std::vector<std::size_t> index(n);
  const std::size_t rank = out.size();
  // A stride of 0 repeats the same element along an axis that is missing or of size 1. For shape
  // (2,1) in an output of (2,3) the strides are (1,0) and the indices are 0,0,0,1,1,1.
  std::vector<std::size_t> strides(rank, 0);
  std::size_t stride = 1;
  for (std::size_t k = rank; k-- > 0;) {
    const std::size_t offset = rank - shape.size();
    if (k >= offset && shape[k - offset] != 1) {
      strides[k] = stride;
      stride *= static_cast<std::size_t>(shape[k - offset]);
    }
  }
  std::vector<std::int64_t> position(rank, 0);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t flat = 0;
    for (std::size_t k = 0; k < rank; ++k) flat += static_cast<std::size_t>(position[k]) * strides[k];
    index[i] = flat;
    // Advances the position like an odometer: the last axis moves first, and an axis that reaches
    // its end returns to 0 and carries into the one before it.
    for (std::size_t k = rank; k-- > 0;) {
      if (++position[k] < out[k]) break;
      position[k] = 0;
    }
  }
  return index;
}

// Add, Mul and the adding of Gemm's bias all come through here. Equal shapes take the direct loop,
// which avoids building two index tables of the output's length.
Tensor elementwise(const Tensor& a, const Tensor& b, bool multiply) {
  Tensor out;
  out.shape = broadcast_shape(a.shape, b.shape);
  const std::size_t n = elements(out.shape);
  out.data.resize(n);
  if (a.shape == out.shape && b.shape == out.shape) {
    for (std::size_t i = 0; i < n; ++i) out.data[i] = multiply ? a.data[i] * b.data[i] : a.data[i] + b.data[i];
    return out;
  }
  const std::vector<std::size_t> ia = broadcast_index(a.shape, out.shape);
  const std::vector<std::size_t> ib = broadcast_index(b.shape, out.shape);
  for (std::size_t i = 0; i < n; ++i) {
    out.data[i] = multiply ? a.data[ia[i]] * b.data[ib[i]] : a.data[ia[i]] + b.data[ib[i]];
  }
  return out;
}

// (rows x inner) . (inner x cols), each element summed in order of the
// inner index in float.
Tensor matmul(const Tensor& a, const Tensor& b, bool trans_a, bool trans_b, float alpha) {
  // Shapes were settled at load, but these tests use the run's actual sizes, on which the index
  // arithmetic below depends.
  if (a.shape.size() != 2 || b.shape.size() != 2) throw core::InvalidValue("inference input of the wrong rank");
  // Transposing only swaps which axis plays which part; no data is moved. With trans_a, a stored
  // (4,2) matrix acts as 2 rows with an inner size of 4.
  const std::int64_t rows = trans_a ? a.shape[1] : a.shape[0];
  const std::int64_t inner = trans_a ? a.shape[0] : a.shape[1];
  const std::int64_t inner_b = trans_b ? b.shape[1] : b.shape[0];
  const std::int64_t cols = trans_b ? b.shape[0] : b.shape[1];
  if (inner != inner_b) throw core::InvalidValue("inference input shapes do not multiply");
  Tensor out{{rows, cols}, std::vector<float>(static_cast<std::size_t>(rows * cols), 0.0f)};
  const auto at_a = [&](std::int64_t i, std::int64_t k) {
    // The row width of the stored matrix is always shape[1]. In a (4,2) matrix with trans_a,
    // element (i=1, k=3) is at 3 * 2 + 1 = 7.
    return a.data[static_cast<std::size_t>(trans_a ? k * a.shape[1] + i : i * a.shape[1] + k)];
  };
  const auto at_b = [&](std::int64_t k, std::int64_t j) {
    return b.data[static_cast<std::size_t>(trans_b ? j * b.shape[1] + k : k * b.shape[1] + j)];
  };
  for (std::int64_t i = 0; i < rows; ++i) {
    for (std::int64_t j = 0; j < cols; ++j) {
      // An inner size of 0 leaves this at zero, so the result is a matrix of zeros.
      float sum = 0.0f;
      for (std::int64_t k = 0; k < inner; ++k) sum += at_a(i, k) * at_b(k, j);
      out.data[static_cast<std::size_t>(i * cols + j)] = alpha == 1.0f ? sum : alpha * sum;
    }
  }
  return out;
}

// The constructor turns names into numbered slots and nodes into steps; run then fills a table of
// tensors by slot. Run keeps its working state in local variables and only reads the members,
// which is what allows concurrent runs on one session.
class GraphSession final : public Session {
 public:
  explicit GraphSession(const Model& model) {
    if (model.ir_version != IR_VERSION) refuse("IR version " + std::to_string(model.ir_version));
    if (model.opsets.size() != 1 || !(model.opsets[0].first.empty() || model.opsets[0].first == "ai.onnx") ||
        model.opsets[0].second != OPSET_VERSION) {
      refuse("operator sets other than the default domain at version 18");
    }
    if (!model.graph) refuse("no graph");
    const Graph& g = *model.graph;
    // Maps a name to its slot, which is the index of its shape in `shapes`. Slots are handed out
    // to constants, then inputs, then node outputs: with two constants and one input, the first
    // node writes slot 3.
    std::unordered_map<std::string, std::size_t> slots;
    std::vector<std::optional<SymShape>> shapes;
    const auto define = [&](const std::string& name, SymShape shape) {
      // Each name gets one slot for good. Were redefinition allowed, a later node could silently
      // change what an earlier name refers to.
      if (name.empty() || slots.contains(name)) refuse("a value defined twice or without a name: '" + name + "'");
      slots.emplace(name, shapes.size());
      shapes.emplace_back(std::move(shape));
      return shapes.size() - 1;
    };
    for (const Initializer& init : g.initializers) {
      SymShape shape;
      for (const std::int64_t d : init.tensor.shape) shape.emplace_back(d);
      constants_.emplace_back(define(init.name, shape), init.tensor);
    }
    // Collected before the inputs are read, because a model may list an initializer as an input
    // too. Passing such a name to define again would be refused as a duplicate.
    std::set<std::string> initializer_names;
    for (const Initializer& init : g.initializers) initializer_names.insert(init.name);
    for (const ValueInfo& input : g.inputs) {
      if (initializer_names.contains(input.name)) continue;  // an overridable constant: kept constant
      if (input.elem_type != kFloat || !input.has_shape) refuse("input '" + input.name + "' is not a float32 tensor of known rank");
      SymShape shape;
      for (const Dim& d : input.dims) {
        // A negative size is treated as no size, so the dimension then needs a name.
        if (d.value && *d.value >= 0) {
          shape.emplace_back(*d.value);
        } else if (!d.param.empty()) {
          shape.emplace_back(d.param);
        } else {
          refuse("input '" + input.name + "' has a dimension without size or name");
        }
      }
      input_names_.push_back(input.name);
      input_shapes_.push_back(shape);
      input_slots_.push_back(define(input.name, shape));
    }
    // Settling in file order lets a node use only constants, inputs and outputs of earlier nodes.
    // That rules out cycles, and run can follow the same order without sorting.
    for (const Node& node : g.nodes) steps_.push_back(settle(node, slots, shapes, define));
    for (const ValueInfo& output : g.outputs) {
      // An output may name any slot, including that of an input or a constant, so a graph can pass
      // a value straight through.
      const auto it = slots.find(output.name);
      if (it == slots.end()) refuse("output '" + output.name + "' is never made");
      if (output.elem_type != kFloat) refuse("output '" + output.name + "' is not float32");
      const SymShape& shape = *shapes[it->second];
      if (output.has_shape) {
        bool agrees = output.dims.size() == shape.size();
        for (std::size_t k = 0; agrees && k < shape.size(); ++k) {
          const Dim& d = output.dims[k];
          // Only declared sizes are compared. A dimension declared by name, or left open, accepts
          // whatever was settled.
          if (d.value) agrees = std::holds_alternative<std::int64_t>(shape[k]) && std::get<std::int64_t>(shape[k]) == *d.value;
        }
        if (!agrees) refuse("output '" + output.name + "' declared " + "with another shape than " + describe(shape));
      }
      output_names_.push_back(output.name);
      output_slots_.push_back(it->second);
    }
    // Taken after the last define, so it covers each slot that run will index.
    slot_count_ = shapes.size();
  }

  const std::vector<std::string>& input_names() const override { return input_names_; }
  const std::vector<std::string>& output_names() const override { return output_names_; }

  std::vector<Tensor> run(const std::map<std::string, Tensor>& inputs) const override {
    // Points at the session's constants, the caller's tensors or entries of `made`; none is copied
    // just to be read. The caller's map must therefore stay unchanged during the run.
    std::vector<const Tensor*> values(slot_count_, nullptr);
    // Sized once, up front. Growing it later would move the tensors and leave pointers in `values`
    // dangling.
    std::vector<Tensor> made(slot_count_);
    for (const auto& [slot, tensor] : constants_) values[slot] = &tensor;
    // Binds each dimension name to the first size seen for it in this run, across all inputs. If N
    // was 8 in one input, another input with 5 for N is refused.
    std::unordered_map<std::string, std::int64_t> symbols;
    for (std::size_t k = 0; k < input_names_.size(); ++k) {
      const auto it = inputs.find(input_names_[k]);
      if (it == inputs.end()) throw core::InvalidValue("model inputs differ");
      const Tensor& t = it->second;
      const SymShape& declared = input_shapes_[k];
      // The element count must match the data as well, because the evaluator indexes the data by
      // shape without further bounds checks.
      if (t.shape.size() != declared.size() || elements(t.shape) != t.data.size()) {
        throw core::InvalidValue("inference input '" + input_names_[k] + "' has the wrong shape");
      }
      for (std::size_t d = 0; d < declared.size(); ++d) {
        if (t.shape[d] < 0) throw core::InvalidValue("inference input '" + input_names_[k] + "' has the wrong shape");
        if (std::holds_alternative<std::int64_t>(declared[d])) {
          if (std::get<std::int64_t>(declared[d]) != t.shape[d]) {
            throw core::InvalidValue("inference input '" + input_names_[k] + "' has the wrong shape");
          }
        } else {
          const auto [sym, fresh] = symbols.emplace(std::get<std::string>(declared[d]), t.shape[d]);
          if (!fresh && sym->second != t.shape[d]) {
            throw core::InvalidValue("inference inputs disagree on dimension '" + sym->first + "'");
          }
        }
      }
      values[input_slots_[k]] = &t;
    }
    for (const Step& step : steps_) {
      // Not null, because settle gave each step only slots defined before it, and those are filled
      // by now.
      const Tensor& a = *values[step.inputs[0]];
      Tensor out;
      switch (step.op) {
        case Op::MatMul:
          out = matmul(a, *values[step.inputs[1]], false, false, 1.0f);
          break;
        case Op::Gemm: {
          out = matmul(a, *values[step.inputs[1]], step.trans_a, step.trans_b, step.alpha);
          if (step.inputs.size() == 3) {
            // A copy, since scaling by beta must not alter a constant shared by concurrent runs or
            // the caller's own input.
            Tensor c = *values[step.inputs[2]];
            if (step.beta != 1.0f) {
              for (float& v : c.data) v *= step.beta;
            }
            Tensor sum = elementwise(out, c, false);
            // The bias may be stretched to the product's shape but must not enlarge the product.
            if (sum.shape != out.shape) throw core::InvalidValue("inference input shapes do not broadcast");
            out = std::move(sum);
          }
          break;
        }
        case Op::Add:
        case Op::Mul:
          out = elementwise(a, *values[step.inputs[1]], step.op == Op::Mul);
          break;
        case Op::Relu:
          out = a;
          for (float& v : out.data) v = v > 0.0f ? v : 0.0f;
          break;
        case Op::Sigmoid:
          out = a;
          for (float& v : out.data) v = 1.0f / (1.0f + std::exp(-v));
          break;
        case Op::Tanh:
          out = a;
          for (float& v : out.data) v = std::tanh(v);
          break;
        case Op::Identity:
          out = a;
          break;
      }
      // Store first, then publish the address: later steps read the moved tensor in its final
      // place.
      made[step.output] = std::move(out);
      values[step.output] = &made[step.output];
    }
    std::vector<Tensor> outputs;
    outputs.reserve(output_slots_.size());
    // Copies instead of moving, because a slot may belong to a constant or to the caller, or be
    // listed as an output more than once.
    for (const std::size_t slot : output_slots_) outputs.push_back(*values[slot]);
    return outputs;
  }

 private:
  // Checks one node against the slots known so far, works out its output shape, and defines that
  // output last. Because of this order, a node that names its own output as an input is refused.
  template <typename Define>
  Step settle(const Node& node, const std::unordered_map<std::string, std::size_t>& slots,
              const std::vector<std::optional<SymShape>>& shapes, Define& define) {
    static const std::unordered_map<std::string, Op> kOps = {
        {"MatMul", Op::MatMul}, {"Gemm", Op::Gemm}, {"Add", Op::Add},   {"Mul", Op::Mul},
        {"Relu", Op::Relu},     {"Sigmoid", Op::Sigmoid}, {"Tanh", Op::Tanh}, {"Identity", Op::Identity}};
    if (!(node.domain.empty() || node.domain == "ai.onnx")) refuse("operator domain '" + node.domain + "'");
    const auto op = kOps.find(node.op_type);
    if (op == kOps.end()) refuse("operator '" + node.op_type + "'");
    // The output slot is a placeholder until define returns the real one at the end.
    Step step{op->second, {}, 0};
    // Gemm takes two or three inputs and is tested separately, so its 0 here is not used.
    const std::size_t arity = step.op == Op::Gemm ? 0 : (step.op == Op::MatMul || step.op == Op::Add || step.op == Op::Mul ? 2 : 1);
    if (step.op == Op::Gemm ? (node.inputs.size() < 2 || node.inputs.size() > 3) : node.inputs.size() != arity) {
      refuse(node.op_type + " with " + std::to_string(node.inputs.size()) + " inputs");
    }
    if (node.outputs.size() != 1) refuse(node.op_type + " with other than one output");
    std::vector<SymShape> in;
    for (const std::string& name : node.inputs) {
      const auto it = slots.find(name);
      if (it == slots.end()) refuse("value '" + name + "' used before it is made");
      step.inputs.push_back(it->second);
      // Copies the shape, as define later appends to the vector behind `shapes` and may move its
      // elements.
      in.push_back(*shapes[it->second]);
    }
    for (const Attribute& a : node.attributes) {
      // Only Gemm has attributes in this operator list. An unknown one is refused because ignoring
      // it could give wrong numbers without any error.
      if (step.op != Op::Gemm) refuse(node.op_type + " with attribute '" + a.name + "'");
      if (a.name == "alpha" && a.f) {
        step.alpha = *a.f;
      } else if (a.name == "beta" && a.f) {
        step.beta = *a.f;
      } else if (a.name == "transA" && a.i) {
        step.trans_a = *a.i != 0;
      } else if (a.name == "transB" && a.i) {
        step.trans_b = *a.i != 0;
      } else {
        refuse("Gemm attribute '" + a.name + "'");
      }
    }
    std::optional<SymShape> out;
    switch (step.op) {
      case Op::MatMul:
      case Op::Gemm: {
        if (in[0].size() != 2 || in[1].size() != 2) refuse(node.op_type + " of other than two matrices");
        const SymDim rows = step.trans_a ? in[0][1] : in[0][0];
        const SymDim inner = step.trans_a ? in[0][0] : in[0][1];
        const SymDim inner_b = step.trans_b ? in[1][1] : in[1][0];
        const SymDim cols = step.trans_b ? in[1][0] : in[1][1];
        // Symbolic sizes need the same name on both sides. (N,4) by (4,2) settles as (N,2), while
        // (N,M) by (4,2) is refused even though some run might fit.
        if (!same_dim(inner, inner_b)) refuse(node.op_type + " of " + describe(in[0]) + " and " + describe(in[1]));
        out = SymShape{rows, cols};
        if (in.size() == 3) {
          const std::optional<SymShape> with_c = broadcast(*out, in[2]);
          // For a product of (N,2), a bias of (2) or (1,2) is accepted; (3,N,2) would add an axis
          // and is refused.
          if (!with_c || *with_c != *out) refuse("Gemm bias " + describe(in[2]) + " for " + describe(*out));
        }
        break;
      }
      case Op::Add:
      case Op::Mul:
        out = broadcast(in[0], in[1]);
        if (!out) refuse(node.op_type + " of " + describe(in[0]) + " and " + describe(in[1]));
        break;
      default:
        // The operators left, Relu, Sigmoid, Tanh and Identity, keep the shape of their input.
        out = in[0];
    }
    step.output = define(node.outputs[0], *out);
    return step;
  }

  // Each constant with its slot. The tensors are copies of the parsed ones, so the session does
  // not depend on the model bytes after loading.
  std::vector<std::pair<std::size_t, Tensor>> constants_;
  std::vector<std::string> input_names_;
  // Runs parallel to input_names_ and input_slots_: one index means the same input in all three,
  // so they must be extended together.
  std::vector<SymShape> input_shapes_;
  std::vector<std::size_t> input_slots_;
  std::vector<Step> steps_;
  std::vector<std::string> output_names_;
  std::vector<std::size_t> output_slots_;
  std::size_t slot_count_ = 0;
};

}  // namespace

// Parsing and settling both finish before a session is returned, so a refusal leaves no half-built
// session behind. The parsed model is a temporary, gone once the constructor has copied what it
// needs.
std::shared_ptr<const Session> Session::load(std::string_view model_bytes) {
  return std::make_shared<GraphSession>(read_model(model_bytes));
}

}  // namespace brindlecoast::service::optimizer::models
