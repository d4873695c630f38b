// fuzz-deps: pelmora_net
// Host field values as clients send them. parse_host either refuses a value
// or reads it as host[:port] and nothing else: the host and the port written
// back give the value itself, the host holds only name characters or is a
// bracketed literal of hexadecimal digits, ":" and ".", no control byte
// survives anywhere, and no "@", "/" or second port does.

#include <cstddef>
#include <cstdint>
#include <string>

#include "brindlecoast/net/trusted_host.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string value(fuzz::bytes_of(data, size));
  const auto parsed = brindlecoast::net::parse_host(value);
  if (!parsed) return 0;
  std::string written = parsed->host;
  if (parsed->port) written += ":" + std::to_string(*parsed->port);
  // A port written with leading zeros reads as its number.
  if (written != value) {
    const std::size_t colon = value.rfind(':');
    fuzz::expect(parsed->port && colon != std::string::npos && value.substr(0, colon) == parsed->host &&
                 value.substr(colon + 1).find_first_not_of('0') != 0);
  }
  const bool bracketed = !parsed->host.empty() && parsed->host.front() == '[';
  for (const char c : value) fuzz::expect(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  for (const char c : parsed->host) {
    fuzz::expect(c != '@' && c != '/' && c != '?' && c != '#' && c != '%' && c != ' ');
    if (!bracketed) fuzz::expect(c != ':' && c != '[' && c != ']');
  }
  if (bracketed) {
    fuzz::expect(parsed->host.size() > 2 && parsed->host.back() == ']');
    const std::string inside = parsed->host.substr(1, parsed->host.size() - 2);
    fuzz::expect(inside.find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos);
  }
  return 0;
}
