#pragma once
// Hand-built ONNX models for the tests: the protobuf messages written field
// by field, so a test can make exactly the model it needs (another
// operator, IR version or operator set, a shape that does not settle).

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace onnx_builder {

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

inline std::string node(std::string_view op, const std::vector<std::string>& inputs, std::string_view output) {
  std::string n;
  for (const std::string& input : inputs) field_bytes(n, 1, input);
  field_bytes(n, 2, output);
  field_bytes(n, 4, op);
  return n;
}

// A float tensor value; a dimension is a size, or a name when negative
// sizes are given as "" (see dims_param).
inline std::string value(std::string_view name, const std::vector<std::string>& dims) {
  std::string shape;
  for (const std::string& d : dims) {
    std::string dim;
    if (!d.empty() && (d[0] >= '0' && d[0] <= '9')) {
      field_int(dim, 1, std::stoll(d));
    } else {
      field_bytes(dim, 2, d);
    }
    field_bytes(shape, 1, dim);
  }
  std::string tensor;
  field_int(tensor, 1, 1);
  field_bytes(tensor, 2, shape);
  std::string type;
  field_bytes(type, 1, tensor);
  std::string info;
  field_bytes(info, 1, name);
  field_bytes(info, 2, type);
  return info;
}

inline std::string initializer(std::string_view name, const std::vector<std::int64_t>& dims,
                               const std::vector<float>& data) {
  std::string t;
  for (const std::int64_t d : dims) field_int(t, 1, d);
  field_int(t, 2, 1);
  field_bytes(t, 8, name);
  std::string raw(data.size() * 4, '\0');
  std::memcpy(raw.data(), data.data(), raw.size());
  field_bytes(t, 9, raw);
  return t;
}

struct Graph {
  std::vector<std::string> nodes;
  std::vector<std::string> initializers;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};

inline std::string model(const Graph& g, std::int64_t ir = 10, std::int64_t opset = 18) {
  std::string graph;
  for (const std::string& n : g.nodes) field_bytes(graph, 1, n);
  field_bytes(graph, 2, "test");
  for (const std::string& i : g.initializers) field_bytes(graph, 5, i);
  for (const std::string& i : g.inputs) field_bytes(graph, 11, i);
  for (const std::string& o : g.outputs) field_bytes(graph, 12, o);
  std::string op;
  field_bytes(op, 1, "");
  field_int(op, 2, opset);
  std::string m;
  field_int(m, 1, ir);
  field_bytes(m, 7, graph);
  field_bytes(m, 8, op);
  return m;
}

}  // namespace onnx_builder
