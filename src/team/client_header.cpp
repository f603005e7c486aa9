#include "src/team/client_header.hpp"

#include "platform/app.hpp"

namespace kavelo {

std::string client_header_value(const std::optional<std::string>& device_id) {
  // Nothing is escaped or trimmed: the server reads the device id back exactly as it handed it out.
  return AppIdentity{}.version + "/macos/" + device_id.value_or("");
}

http::Request with_client_header(http::Request request, std::string_view value) {
  request.header(std::string(kClientHeaderName), std::string(value));
  return request;
}

}  // namespace kavelo
