/*
 * Fakes a team server on top of the HTTPS test server: the constructor installs health, sign-in
 * mode, hub status and echo routes, and later calls add or replace routes. Members maps member
 * keys to device ids, and member routes answer 401 when the Bearer key is not in it. Codes holds
 * grants keyed by kind and code. A redeem or sign-in route that finds a posted code adds the
 * grant's key as a member, so later member routes accept it.
 */
#include "support/fake_team_server.hpp"

#include <map>
#include <mutex>

#include "platform/locked.hpp"

namespace kavelo::testing {

struct FakeTeamServer::Members {
  mutable std::mutex m;
  std::map<std::string, std::string> device_by_key;

  // Needs an authorization header that starts exactly with "Bearer "; "Bearer k1" looks up key
  // "k1". Any other header, or none, gives no device.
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

// The codes a test handed out, by the kind of request that takes them.
struct FakeTeamServer::Codes {
  std::mutex m;
  std::map<std::pair<std::string, std::string>, Grant> grants;  // (kind, code) -> grant
};

nlohmann::json FakeTeamServer::Grant::answer() const {
  // The body a redeem or sign-in route answers with on success.
  return {{"key", key}, {"server_name", server_name}, {"role", role}, {"device_id", device_id}};
}

FakeTeamServer::FakeTeamServer() : FakeTeamServer(make_certificate()) {}

FakeTeamServer::FakeTeamServer(TestCertificate certificate, HttpsOptions options)
    : HttpsServer(std::move(certificate), std::move(options)),
      members_(std::make_shared<Members>()),
      codes_(std::make_shared<Codes>()) {
  route("GET", "/api/health", Reply::json(200, {{"status", "ok"}}));
  route("GET", "/api/auth/mode", Reply::json(200, {{"auth_mode", "hub"}}));
  // Starts hub/status as a primary with no backup.
  set_backup(std::nullopt);
  // The route is registered for method "*", so every method on the echo path reaches it. Headers
  // keep their arrival order as [name, value] pairs.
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
  // Below 500 the body says "ok" (200 or 404), and 503 gives "unavailable". A status of 0 also
  // says "ok", but the reply is dropped, so no answer arrives.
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
    // The handler runs only for a known key and gets the device id that key maps to.
    if (!device) return Reply::json(401, {{"error", {{"type", "unauthorized"}}}});
    return handler(request, *device);
  });
}

void FakeTeamServer::code_route(std::string method, std::string path, std::string kind, Reply refusal) {
  route(std::move(method), std::move(path),
        [members = members_, codes = codes_, kind = std::move(kind), refusal](const ServedRequest& request) {
          // Parsing without exceptions turns bad JSON into a discarded value, which is not an
          // object. It therefore gets the refusal, just like a missing or non-string code.
          auto body = nlohmann::json::parse(request.body, nullptr, false);
          if (!body.is_object() || !body.contains("code") || !body["code"].is_string()) return refusal;
          std::optional<Grant> grant;
          {
            // The code lock is let go before the member lock is taken, so the two are never held
            // together.
            std::lock_guard lock(codes->m);
            auto it = codes->grants.find({kind, body["code"].get<std::string>()});
            if (it != codes->grants.end()) grant = it->second;
          }
          // The grant stays in the map, so the same code redeems again and answers with the same
          // grant.
          if (!grant) return refusal;
          {
            std::lock_guard lock(members->m);
            // Redeeming maps the grant's key to its device id, overwriting any earlier entry for
            // that key, so member routes accept the key afterwards.
            members->device_by_key[grant->key] = grant->device_id;
          }
          return Reply::json(200, grant->answer());
        });
}

void FakeTeamServer::offer_code(std::string kind_word, std::string code, Grant grant) {
  {
    std::lock_guard lock(codes_->m);
    // A second offer with the same kind and code replaces the earlier grant.
    codes_->grants[{kind_word, std::move(code)}] = std::move(grant);
  }
  // The path comes from the kind: "invites" gives "/api/hub/invites/redeem". An unknown code gets
  // 400 with "invalid_code".
  code_route("POST", "/api/hub/" + kind_word + "/redeem", kind_word,
             Reply::json(400, {{"error", {{"type", "invalid_code"}}}}));
}

void FakeTeamServer::offer_own_invitation(std::string code, Grant grant) {
  // Creating an invitation answers with the given code, which the invites redeem route then
  // accepts.
  route("POST", "/api/hub/invites", Reply::json(200, {{"code", code}}));
  offer_code("invites", std::move(code), std::move(grant));
}

void FakeTeamServer::offer_sign_in(nlohmann::json config) { route("GET", "/api/hub/oidc/config", Reply::json(200, config)); }

void FakeTeamServer::accept_sign_in_code(std::string code, Grant grant) {
  {
    std::lock_guard lock(codes_->m);
    codes_->grants[{"oidc", std::move(code)}] = std::move(grant);
  }
  // Unlike the redeem routes, a rejected sign-in code gets 401 "unauthorized"; these grants are
  // stored under the kind "oidc".
  code_route("POST", "/api/hub/oidc/login", "oidc", Reply::json(401, {{"error", {{"type", "unauthorized"}}}}));
}

namespace {
FakeTeamServer::MemberHandler answer_always(Reply reply) {
  // Ignores both the request and the device id and answers a copy of the same reply each time.
  return [reply = std::move(reply)](const ServedRequest&, const std::string&) { return reply; };
}
}  // namespace

void FakeTeamServer::member_route_prefix(std::string method, std::string prefix, MemberHandler handler) {
  // Applies the same member gate as member_route to every path under the prefix.
  route_prefix(std::move(method), std::move(prefix),
               [members = members_, handler = std::move(handler)](const ServedRequest& request) {
                 auto device = members->of(request);
                 if (!device) return Reply::json(401, {{"error", {{"type", "unauthorized"}}}});
                 return handler(request, *device);
               });
}

void FakeTeamServer::serve_member_services(std::string display_name) {
  // The certificate fingerprint is read once, when the route is made.
  member_route("GET", "/api/hub/compute/identity",
               answer_always(Reply::json(200, {{"accepts_lent_models", true},
                                               {"node_id", "hub-node"},
                                               {"name", "Hub"},
                                               {"pubkey_hex", "ab12"},
                                               {"cert_fp", fingerprint()},
                                               {"cert_expires_at", 1900000000},
                                               {"port", 7443}})));
  member_route("GET", "/api/hub/compute/mine",
               answer_always(Reply::json(200, {{"offered", false}, {"accepts", true}, {"machines", nlohmann::json::array()}})));
  member_route("POST", "/api/hub/compute/offer", answer_always(Reply::json(200, {{"models", 2}})));
  member_route_prefix("DELETE", "/api/hub/compute/offer/", answer_always(Reply::json(200, nlohmann::json::object())));
  member_route("POST", "/api/hub/local-tools/poll", answer_always(Reply::json(200, nlohmann::json::object())));
  member_route_prefix("POST", "/api/hub/local-tools/", answer_always(Reply::json(200, nlohmann::json::object())));
  // GET and PATCH share one locked name, so a PATCH changes what later GETs answer.
  auto name = std::make_shared<Locked<std::string>>(std::move(display_name));
  member_route("GET", "/api/hub/members/me", [name](const ServedRequest&, const std::string&) {
    return Reply::json(200, {{"display_name", name->get()}});
  });
  member_route("PATCH", "/api/hub/members/me", [name](const ServedRequest& request, const std::string&) {
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    // A body that is not an object with a string display_name gets 400 and leaves the name as it
    // was.
    if (!body.is_object() || !body.contains("display_name") || !body["display_name"].is_string())
      return Reply::json(400, {{"error", "display_name"}});
    const std::string changed = body["display_name"].get<std::string>();
    name->set(changed);
    return Reply::json(200, {{"display_name", changed}});
  });
  member_route("POST", "/api/import/records", answer_always(Reply::json(200, nlohmann::json::object())));
  member_route("POST", "/api/agents/import", answer_always(Reply::json(200, nlohmann::json::object())));
  // Registered with route() rather than member_route(), so it answers without a member key.
  route("POST", "/api/hub/local-engine", Reply::json(200, nlohmann::json::object()));
}

}  // namespace kavelo::testing
