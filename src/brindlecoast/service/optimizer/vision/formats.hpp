#pragma once
// The readers of each format behind image.hpp's read_header and decode.

#include <string_view>

#include "brindlecoast/service/optimizer/vision/image.hpp"

namespace brindlecoast::service::optimizer::vision::image {

bool is_png(std::string_view raw);
Header png_header(std::string_view raw);
Pixels png_decode(std::string_view raw);

bool is_jpeg(std::string_view raw);
Header jpeg_header(std::string_view raw);
Pixels jpeg_decode(std::string_view raw);

}  // namespace brindlecoast::service::optimizer::vision::image
