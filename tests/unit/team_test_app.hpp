// Helpers of the team proxy and failover tests: an app with a runtime and a fake team server, the proxy
// started for an entry of that server, and requests written and read byte for byte.
#pragma once
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>

#include "engine_test_app.hpp"
#include "platform/env.hpp"
#include "platform/text.hpp"
#include "src/base/config_fwd.hpp"
#include "src/base/server_entry.hpp"
#include "src/base/states.hpp"
#include "src/team/team_runtime.hpp"
#include "src/team/keys.hpp"
#include "src/team/proxy.hpp"
#include "support/fake_engine.hpp"
#include "support/fake_team_server.hpp"
#include "support/fake_window_system.hpp"
#include "support/temp_dir.hpp"

namespace kavelo::testing {

using tcp = asio::ip::tcp;

// An answer read off a raw connection: the head as sent and the body with any chunking undone.
struct RawAnswer {
  int status = 0;
  http::Headers headers;
  std::string body;
  bool chunked = false;
  bool complete = true;  // for a chunked body: its final chunk arrived

  std::vector<std::string> all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
      if (iequals(n, name)) out.push_back(v);
    return out;
  }
  std::string header(std::string_view name) const {
    auto values = all(name);
    return values.empty() ? std::string("<none>") : values.front();
  }
};

// The body with the chunking undone; `complete` tells whether the final chunk arrived.
inline std::string dechunk(std::string_view in, bool& complete) {
  std::string out;
  complete = false;
  for (;;) {
    const auto eol = in.find("\r\n");
    if (eol == std::string_view::npos) return out;
    const std::size_t size = std::stoul(std::string(in.substr(0, eol)), nullptr, 16);
    in.remove_prefix(eol + 2);
    if (size == 0) {
      complete = true;
      return out;
    }
    out.append(in.substr(0, size));
    in.remove_prefix(std::min(in.size(), size + 2));
  }
}

// Everything the peer sends until it closes the connection (`ec` is then eof); a peer silent for 60 s ends
// the read too (`ec` is then timed_out), so that a test fails rather than hangs.
inline std::string read_to_close(tcp::socket& socket, boost::system::error_code& ec) {
  std::string data;
  char piece[16 * 1024];
  for (;;) {
    pollfd ready{socket.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, 60'000) <= 0) {
      ec = asio::error::timed_out;
      return data;
    }
    const std::size_t n = socket.read_some(asio::buffer(piece), ec);
    data.append(piece, n);
    if (ec) return data;
  }
}

// Reads an answer to the close of the connection.
inline RawAnswer read_answer(tcp::socket& socket) {
  boost::system::error_code ec;
  const std::string data = read_to_close(socket, ec);
  RawAnswer answer;
  const auto end = data.find("\r\n\r\n");
  if (end == std::string::npos) return answer;
  std::string_view head(data.data(), end);
  auto line_end = head.find("\r\n");
  answer.status = std::stoi(std::string(head.substr(9, 3)));
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    auto line = head.substr(0, line_end);
    const auto colon = line.find(':');
    answer.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  answer.body = data.substr(end + 4);
  answer.chunked = answer.header("transfer-encoding") == "chunked";
  if (answer.chunked) answer.body = dechunk(answer.body, answer.complete);
  return answer;
}

// Where the local proxy at each port listens: each server's proxy has a loopback host of its own, which the
// tests learn from the proxy's URL as they read its port from it (port_of). A port no URL named is on 127.0.0.1.
inline std::map<std::uint16_t, asio::ip::address>& proxy_hosts_seen() {
  static std::map<std::uint16_t, asio::ip::address> seen;
  return seen;
}
inline asio::ip::address proxy_address(std::uint16_t port) {
  const auto& seen = proxy_hosts_seen();
  const auto it = seen.find(port);
  return it == seen.end() ? asio::ip::address(asio::ip::address_v4::loopback()) : it->second;
}
inline std::string proxy_authority(std::uint16_t port) {
  const auto host = proxy_address(port);
  return host.is_v6() ? fmt::format("[{}]:{}", host.to_string(), port) : fmt::format("{}:{}", host.to_string(), port);
}
inline std::string proxy_base(std::uint16_t port) { return "http://" + proxy_authority(port); }

// Sends the bytes as they are to the proxy at `port` (the request must ask to close) and reads everything
// until the close.
inline RawAnswer raw_exchange(std::uint16_t port, const std::string& request) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({proxy_address(port), port});
  asio::write(socket, asio::buffer(request));
  return read_answer(socket);
}

// Whether the proxy at `port` takes a connection.
inline bool accepts(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({proxy_address(port), port}, ec);
  return !ec;
}

// The port of a proxy's URL "http://<host>:<port>"; the host is remembered as the one of that port.
inline std::uint16_t port_of(const std::string& url) {
  const auto colon = url.rfind(':');
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
  std::string host = url.substr(url.find("//") + 2, colon - url.find("//") - 2);
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  proxy_hosts_seen()[port] = asio::ip::make_address(host);
  return port;
}

inline nlohmann::json echo_headers_of(const RawAnswer& answer) { return nlohmann::json::parse(answer.body).at("headers"); }

inline std::vector<std::string> values_in(const nlohmann::json& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& pair : headers)
    if (iequals(pair[0].get<std::string>(), name)) out.push_back(pair[1].get<std::string>());
  return out;
}

class TeamProxyTest : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv env{{{"HOME", home.str()}}};
  Runtime runtime{3, 2};
  AppHandle app = make_test_app(std::make_shared<FakeWindowSystem>(), &runtime);
  FakeTeamServer server;
  LogCapture log;
  // The local engine that the failover watcher asks where a server moved; nothing listens there unless a
  // test says otherwise.
  std::string engine_url = "http://127.0.0.1:9";

  void TearDown() override {
    if (app) stop_local_proxy(app);
  }

  // Rounds of the failover watcher every few milliseconds, for the proxies started from now on.
  void fast_watcher() {
    app.state<TeamRuntime>()->timings.set(TeamTimings{.watch_period = std::chrono::milliseconds(15),
                                                      .probe_timeout = std::chrono::seconds(5),
                                                      .discover_timeout = std::chrono::seconds(5),
                                                      .status_timeout = std::chrono::seconds(5)});
  }

  ServerEntry entry_for(const FakeTeamServer& s, std::string name = "Team Een") {
    return ServerEntry{"srv1", std::move(name), s.base_url(), s.fingerprint(), false, "dev-1", "member"};
  }

  // Makes the entry the active server, with that member key (none: no key stored), and starts the proxy.
  // (Defined in support/unit_fixtures.cpp, so that this header does not spread the configuration's header.)
  std::uint16_t start_for(ServerEntry entry, std::optional<std::string> key = "key-1");

  static std::string request(std::string_view method, std::string_view target, std::uint16_t port,
                             std::string extra = "", std::string body = "") {
    return fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n{}Connection: close\r\n\r\n{}", method, target,
                       proxy_authority(port), extra, body);
  }

  std::vector<ServedRequest> served(std::string_view path) const {
    std::vector<ServedRequest> out;
    for (auto& r : server.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
};

}  // namespace kavelo::testing
