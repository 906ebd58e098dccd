// libFuzzer target for form decoding. The input is split at its first \x01 byte into a
// body and a query string. Besides memory safety it checks that a form that decodes gives back
// every value when encoded again with %XX escapes.
//
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined \
//     -fno-sanitize-recover=all -I src -DBOOST_ASIO_SEPARATE_COMPILATION \
//     -DBOOST_BEAST_SEPARATE_COMPILATION -DBOOST_ASIO_NO_DEPRECATED \
//     tests/fuzz/form_fuzz.cpp src/web/form.cpp src/common/quote.cpp src/asio/asio_impl.cpp \
//     -o form_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/message.h"
#include "web/form.h"

namespace {

std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xf]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\x01');
  sablenote::http::Request request;
  request.method = "POST";
  request.contentType = "application/x-www-form-urlencoded";
  request.body = std::string(input.substr(0, split));
  if (split != std::string_view::npos) request.query = std::string(input.substr(split + 1));

  const auto form = sablenote::web::parseForm(request);
  if (!form.ok()) return 0;

  std::string encoded;
  for (const auto& [name, values] : form->values) {
    for (const std::string& value : values) {
      encoded += percentEncode(name) + "=" + percentEncode(value) + "&";
    }
  }
  sablenote::http::Request again;
  again.query = encoded;
  const auto reparsed = sablenote::web::parseForm(again);
  if (!reparsed.ok()) std::abort();
  // Empty names come back too: "=x" is a piece with an empty key.
  if (reparsed->values != form->values) std::abort();
  return 0;
}
