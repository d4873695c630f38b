#pragma once
// A request body that arrives in chunks of one fixed size, counting the
// chunks pulled, for the targets that feed a body reader.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/net/http.hpp"

namespace fuzz {

class Chunks : public brindlecoast::net::BodyStream {
 public:
  Chunks(std::string_view bytes, std::size_t step) {
    for (std::size_t at = 0; at < bytes.size(); at += step) chunks_.emplace_back(bytes.substr(at, step));
  }
  brindlecoast::net::Task<std::optional<std::string>> next() override {
    if (pulled_ == chunks_.size()) {
      finished_ = true;
      co_return std::nullopt;
    }
    co_return chunks_[pulled_++];
  }
  bool finished() const noexcept override { return finished_; }

  // The bytes of the chunks pulled before the last one pulled.
  std::size_t read_before_last() const {
    std::size_t read = 0;
    for (std::size_t i = 0; i + 1 < pulled_; ++i) read += chunks_[i].size();
    return read;
  }

  std::size_t pulled_ = 0;
  std::vector<std::string> chunks_;

 private:
  bool finished_ = false;
};

}  // namespace fuzz
