#include "src/team/client_header.hpp"

#include "platform/app.hpp"

namespace kavelo {

std::string client_header_value(const std::optional<std::string>& device_id) {
  static const std::string prefix = AppIdentity{}.version + "/macos/";
  // Nothing is escaped or trimmed: the server reads the device id back exactly as it handed it out.
  std::string value;
  value.reserve(prefix.size() + (device_id ? device_id->size() : 0));
  value += prefix;
  if (device_id) value += *device_id;
  return value;
}

void add_client_header(http::Request& request, std::string value) {
  request.header(std::string(kClientHeaderName), std::move(value));
}

http::Request with_client_header(http::Request request, std::string_view value) {
  add_client_header(request, std::string(value));
  return request;
}

}  // namespace kavelo
