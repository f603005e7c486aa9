// Private to platform/http's sources: the bytes both sides of HTTP/1.1 write around a message, without any
// of Beast, so that a source that only writes heads does not compile its parser.
#pragma once
#include <fmt/format.h>

#include <cstddef>
#include <cstring>
#include <string_view>

namespace kavelo::http {

// Chunked framing, as both sides write it: a chunk is its size line, its bytes and a line end; "0" ends a body.
inline constexpr std::string_view kCrlf = "\r\n";
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";
// Writes the size line of a chunk of `size` bytes into `out`; answers its length.
inline std::size_t chunk_size_line(char (&out)[24], std::size_t size) {
  return static_cast<std::size_t>(fmt::format_to(out, "{:x}\r\n", size) - out);
}

// Copies `text` to `at`, for a head written in place; answers where the next byte goes.
inline char* put_bytes(char* at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

// One header line of a head written in place, "name: value" and a line end: its size, and its bytes.
inline std::size_t header_line_size(std::string_view name, std::string_view value) {
  return name.size() + value.size() + 4;
}
inline char* put_header_line(char* at, std::string_view name, std::string_view value) {
  at = put_bytes(at, name);
  at = put_bytes(at, ": ");
  at = put_bytes(at, value);
  return put_bytes(at, kCrlf);
}

}  // namespace kavelo::http
