#pragma once
// Hand-built ONNX models for the tests, on the models' own writer: a test
// makes exactly the model it needs (another operator, IR version or
// operator set, a shape that does not settle, several outputs).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/service/optimizer/models/onnx_writer.hpp"

namespace onnx_builder {

using namespace brindlecoast::service::optimizer::models::onnx_writer;

inline std::string initializer(std::string_view name, const std::vector<std::int64_t>& dims,
                               const std::vector<float>& data) {
  return brindlecoast::service::optimizer::models::onnx_writer::initializer(
      name, brindlecoast::service::optimizer::models::Tensor{dims, data});
}

inline std::string model(Graph g, std::int64_t ir = 10, std::int64_t opset = 18) {
  if (g.name.empty()) g.name = "test";
  return brindlecoast::service::optimizer::models::onnx_writer::model(g, ir, opset);
}

}  // namespace onnx_builder
