// The local engine's HTTP API as team mode's member services use it, in the test process: the compute
// network node, the tools offered to the team and their execution, and the projects, chats and agents that
// are copied to a server. Plain default answers; tests replace a route with route() or route_prefix().
// Every request is recorded, in order (requests(), requests_to()).
#pragma once
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_server.hpp"

namespace kavelo::testing {

class FakeEngineApi : public HttpServer {
 public:
  // Served from the start:
  //   GET  /api/network/status       the status given to set_network_status (default: node "node-1",
  //                                  enabled and running, sharing off, platform {os: "macos"})
  //   POST /api/network/enable, PUT /api/network/sharing, POST /api/network/trust   {}
  //   GET  /api/local-access/team    {tools: [...]} as given to set_tools (default: none)
  //   POST /api/local-access/execute {result: {ran: <tool>, args: <args>}}
  //   GET  /api/projects[?archived=1], /api/conversations, /api/agents: bare arrays of {id} of the records
  //   GET  /api/projects/<id>, /api/conversations/<id>: the record; POST /api/agents/<id>/export: the record;
  //        an unknown id: 404 with a text body
  FakeEngineApi();
  // Puts every route above back to its plain answer (the records and settings stay).
  void serve_defaults();

  void set_network_status(nlohmann::json status);
  static nlohmann::json default_network_status();
  void set_tools(nlohmann::json tools);
  // Records by id; each must be an object with a text `id`. `listed_only` lists the id without the record.
  void add_project(nlohmann::json project, bool archived = false);
  void add_chat(nlohmann::json chat, bool listed_only = false);
  void add_agent(nlohmann::json agent);

  struct Data;

 private:
  std::shared_ptr<Data> data_;
};

}  // namespace kavelo::testing
