/*
 * The two routes capture the shared answering flag and version reply, not this, and read them on
 * every request, so set_answering() and set_version*() take effect at once. The version is set
 * before the routes exist.
 */
#include "support/fake_ollama.hpp"

namespace kavelo::testing {

FakeOllama::FakeOllama(std::string version) {
  set_version(std::move(version));
  server_.route("GET", "/api/tags", [answering = answering_](const ServedRequest&) {
    // When answering is off, both routes drop the request unanswered instead of replying.
    if (!answering->load()) return Reply{.drop = true};
    return Reply::json(200, {{"models", nlohmann::json::array()}});
  });
  server_.route("GET", "/api/version", [answering = answering_, reply = version_reply_](const ServedRequest&) {
    if (!answering->load()) return Reply{.drop = true};
    return reply->get();
  });
}

void FakeOllama::set_version(nlohmann::json version) { set_version_reply(Reply::json(200, {{"version", version}})); }

void FakeOllama::set_version_reply(Reply reply) {
  version_reply_->set(std::move(reply));
}

std::size_t FakeOllama::tag_requests() const {
  std::size_t n = 0;
  for (const auto& r : server_.requests())
    if (r.path == "/api/tags") ++n;
  return n;
}

}  // namespace kavelo::testing
