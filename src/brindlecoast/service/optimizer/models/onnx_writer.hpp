#pragma once
// A writer of the few ONNX protobuf messages a float32 graph is made of:
// nodes without attributes, float tensors as initializers (raw little-endian
// data), tensor values with fixed or named dimensions, and the model with
// one operator-set import of the default domain. The exporter writes its
// models with it; tests build the models they need with it.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/service/optimizer/models.hpp"

namespace brindlecoast::service::optimizer::models::onnx_writer {

inline void varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
inline void field_int(std::string& out, std::uint32_t field, std::int64_t v) {
  varint(out, std::uint64_t{field} << 3);
  varint(out, static_cast<std::uint64_t>(v));
}
inline void field_bytes(std::string& out, std::uint32_t field, std::string_view bytes) {
  varint(out, (std::uint64_t{field} << 3) | 2);
  varint(out, bytes.size());
  out.append(bytes);
}

// A NodeProto: its inputs, one output and the operator type only.
inline std::string node(std::string_view op, const std::vector<std::string>& inputs, std::string_view output) {
  std::string n;
  for (const std::string& input : inputs) field_bytes(n, 1, input);
  field_bytes(n, 2, output);
  field_bytes(n, 4, op);
  return n;
}

// A ValueInfoProto of a float tensor; a dimension written with a leading
// digit is a size, any other a symbolic name.
inline std::string value(std::string_view name, const std::vector<std::string>& dims) {
  std::string shape;
  for (const std::string& d : dims) {
    std::string dim;
    if (!d.empty() && d[0] >= '0' && d[0] <= '9') {
      field_int(dim, 1, std::stoll(d));
    } else {
      field_bytes(dim, 2, d);
    }
    field_bytes(shape, 1, dim);
  }
  std::string tensor;
  field_int(tensor, 1, 1);  // FLOAT
  field_bytes(tensor, 2, shape);
  std::string type;
  field_bytes(type, 1, tensor);
  std::string info;
  field_bytes(info, 1, name);
  field_bytes(info, 2, type);
  return info;
}

// A TensorProto of float32 data.
inline std::string initializer(std::string_view name, const Tensor& t) {
  std::string out;
  for (const std::int64_t d : t.shape) field_int(out, 1, d);
  field_int(out, 2, 1);  // FLOAT
  field_bytes(out, 8, name);
  std::string raw(t.data.size() * 4, '\0');
  for (std::size_t i = 0; i < t.data.size(); ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &t.data[i], 4);
    for (std::size_t b = 0; b < 4; ++b) raw[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  field_bytes(out, 9, raw);
  return out;
}

struct Graph {
  std::string name;
  std::vector<std::string> nodes;
  std::vector<std::string> initializers;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};

// A ModelProto: the IR version, the graph and one operator-set import of
// the default domain (written as the empty string).
inline std::string model(const Graph& g, std::int64_t ir = IR_VERSION, std::int64_t opset = OPSET_VERSION) {
  std::string graph;
  for (const std::string& n : g.nodes) field_bytes(graph, 1, n);
  field_bytes(graph, 2, g.name);
  for (const std::string& i : g.initializers) field_bytes(graph, 5, i);
  for (const std::string& i : g.inputs) field_bytes(graph, 11, i);
  for (const std::string& o : g.outputs) field_bytes(graph, 12, o);
  std::string import;
  field_bytes(import, 1, "");
  field_int(import, 2, opset);
  std::string m;
  field_int(m, 1, ir);
  field_bytes(m, 7, graph);
  field_bytes(m, 8, import);
  return m;
}

}  // namespace brindlecoast::service::optimizer::models::onnx_writer
