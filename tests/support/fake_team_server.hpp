// A stand-in for a team server: HTTPS with a self-signed certificate made at start, the health and
// sign-in-mode answers, and members known by their member keys. Tests add the routes they need.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "support/https_server.hpp"

namespace kavelo::testing {

class FakeTeamServer : public HttpsServer {
 public:
  FakeTeamServer();
  explicit FakeTeamServer(TestCertificate certificate, HttpsOptions options = {});

  // "https://127.0.0.1:PORT", the address a server entry holds.
  std::string base_url() const;
  const std::string& fingerprint() const;

  void add_member(std::string member_key, std::string device_id);
  void remove_member(const std::string& member_key);
  // The device id of the member whose key the request carries as "Bearer <key>".
  std::optional<std::string> member_of(const ServedRequest& request) const;

  // A route that only members reach; anyone else gets 401 with the error type "unauthorized".
  using MemberHandler = std::function<Reply(const ServedRequest& request, const std::string& device_id)>;
  void member_route(std::string method, std::string path, MemberHandler handler);

  struct Members;

 private:
  std::shared_ptr<Members> members_;
};

}  // namespace kavelo::testing
