// A stand-in for a team server: HTTPS with a self-signed certificate made at start, the health, status and
// sign-in-mode answers, an echo of any request, and members known by their member keys. Tests add the
// routes they need.
#pragma once
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  void member_route_prefix(std::string method, std::string prefix, MemberHandler handler);

  // "/api/health" answers with this status; 0 makes the server drop the connection without answering,
  // as a server that is down.
  void set_health(int status);
  // What "/api/hub/status" names as the backup (an object of name, url and cert_fp); none: no "backup".
  void set_backup(std::optional<nlohmann::json> backup);

  // The routes a member's app uses besides the proxy, with plain default answers; tests replace the ones
  // they look at with route(). Members only (see member_route) unless noted:
  //   GET  /api/hub/compute/identity   {accepts_lent_models: true, node_id "hub-node", name, pubkey_hex,
  //                                      cert_fp, cert_expires_at, port}
  //   GET  /api/hub/compute/mine       {offered: false, accepts: true, machines: []}
  //   POST /api/hub/compute/offer      {models: 2};  DELETE /api/hub/compute/offer/<id>  {}
  //   POST /api/hub/local-tools/poll   {} (no request);  POST /api/hub/local-tools/<id>/result  {}
  //   GET  /api/hub/members/me         {display_name}, which PATCH with {display_name} changes
  //   POST /api/import/records, POST /api/agents/import   {}
  //   anyone: POST /api/hub/invites {code: "invite-code"},  POST /api/hub/local-engine {}
  void serve_member_services(std::string display_name = "Member");

  // Served from the start: any method on "/api/echo" answers 200 with a JSON object of the request as it
  // arrived: "method", "target", "headers" (an array of [name, value] pairs in order) and "body".
  static constexpr std::string_view kEchoPath = "/api/echo";

  struct Members;

 private:
  std::shared_ptr<Members> members_;
};

}  // namespace kavelo::testing
