#include "support/fake_team_server.hpp"

#include <map>
#include <mutex>

namespace kavelo::testing {

struct FakeTeamServer::Members {
  mutable std::mutex m;
  std::map<std::string, std::string> device_by_key;

  std::optional<std::string> of(const ServedRequest& request) const {
    auto authorization = request.header("authorization");
    constexpr std::string_view bearer = "Bearer ";
    if (!authorization || !authorization->starts_with(bearer)) return std::nullopt;
    std::lock_guard lock(m);
    auto it = device_by_key.find(authorization->substr(bearer.size()));
    if (it == device_by_key.end()) return std::nullopt;
    return it->second;
  }
};

FakeTeamServer::FakeTeamServer() : FakeTeamServer(make_certificate()) {}

FakeTeamServer::FakeTeamServer(TestCertificate certificate, HttpsOptions options)
    : HttpsServer(std::move(certificate), std::move(options)), members_(std::make_shared<Members>()) {
  route("GET", "/api/health", Reply::json(200, {{"status", "ok"}}));
  route("GET", "/api/auth/mode", Reply::json(200, {{"auth_mode", "hub"}}));
  set_backup(std::nullopt);
  route("*", std::string(kEchoPath), [](const ServedRequest& request) {
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& [name, value] : request.headers) headers.push_back({name, value});
    return Reply::json(200, {{"method", request.method},
                             {"target", request.target},
                             {"headers", headers},
                             {"body", request.body}});
  });
}

void FakeTeamServer::set_health(int status) {
  Reply reply = Reply::json(status, {{"status", status < 500 ? "ok" : "unavailable"}});
  reply.drop = status == 0;
  route("GET", "/api/health", reply);
}

void FakeTeamServer::set_backup(std::optional<nlohmann::json> backup) {
  nlohmann::json body = {{"role", "primary"}};
  if (backup) body["backup"] = *backup;
  route("GET", "/api/hub/status", Reply::json(200, body));
}

std::string FakeTeamServer::base_url() const { return url(); }

const std::string& FakeTeamServer::fingerprint() const { return certificate().fingerprint; }

void FakeTeamServer::add_member(std::string member_key, std::string device_id) {
  std::lock_guard lock(members_->m);
  members_->device_by_key[std::move(member_key)] = std::move(device_id);
}

void FakeTeamServer::remove_member(const std::string& member_key) {
  std::lock_guard lock(members_->m);
  members_->device_by_key.erase(member_key);
}

std::optional<std::string> FakeTeamServer::member_of(const ServedRequest& request) const {
  return members_->of(request);
}

void FakeTeamServer::member_route(std::string method, std::string path, MemberHandler handler) {
  // The handler holds the members itself: the server's thread may still answer while this object goes.
  route(std::move(method), std::move(path), [members = members_, handler = std::move(handler)](const ServedRequest& request) {
    auto device = members->of(request);
    if (!device) return Reply::json(401, {{"error", {{"type", "unauthorized"}}}});
    return handler(request, *device);
  });
}

}  // namespace kavelo::testing
