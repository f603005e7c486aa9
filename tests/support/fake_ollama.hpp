// A stand-in for a local Ollama server, inside the test process: "/api/tags" answers, "/api/version" answers
// what the test sets, and on cue the server stops answering (every request is dropped unanswered) and
// starts again, so a test can play an Ollama that quits, is killed or comes up.
#pragma once
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <string>

#include "platform/locked.hpp"
#include "support/http_server.hpp"

namespace kavelo::testing {

class FakeOllama {
 public:
  explicit FakeOllama(std::string version = "0.6.0");

  // "/api/version" answers {"version": <value>} (any JSON value) ...
  void set_version(nlohmann::json version);
  // ... or exactly this reply.
  void set_version_reply(Reply reply);
  void set_answering(bool on) { answering_->store(on); }
  bool answering() const { return answering_->load(); }

  std::string base_url() const { return server_.url(); }
  std::size_t tag_requests() const;

 private:
  std::shared_ptr<std::atomic<bool>> answering_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<Locked<Reply>> version_reply_ = std::make_shared<Locked<Reply>>();
  HttpServer server_;
};

}  // namespace kavelo::testing
