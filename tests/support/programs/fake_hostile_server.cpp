// A hostile team server for the end-to-end test, as a program: HTTPS on 127.0.0.1 with a self-signed
// certificate made at start, serving a page that attacks the app it is shown in, and answers that no honest
// server gives. Some of them (a header longer than an HTTP library's field can hold) cannot be built with
// one, so this server writes its answers as bytes, one request per connection, one thread per connection.
//
//   fake-hostile-server <folder> <page file> <phase>...
//
// Prints one line, "fake hostile server <base address> <certificate fingerprint> <probe address>". The
// probe address is a second listener that answers every request as a server in server mode would
// ({"auth_mode": "hub"}), with a 70 KiB header.
//
// On the base address:
//   GET  /                     the page file
//   GET  /hostile/plan         {"phases": [the phases], "probe": the probe address}: what the page runs;
//                              the phases only the first time, none after
//   POST /report/<phase>       appends {"phase", "seen": the JSON body} to <folder>/reports.jsonl
//   GET  /hostile/gate/<name>  answers 200 once the file <folder>/<name>.go exists (503 after 120 s), so
//                              that the test can measure the app before the page goes on
//   GET  /hostile/ping         200 "pong"
//   GET  /hostile/big-header   200 with a 70 KiB header
//   any  /hostile/never        never answers; the connection stays open until the client leaves
//   GET  /api/hub/huge         200 with a JSON body of 64 MiB, its length announced; with the query
//                              "chunked", in chunked transfer encoding without a length
//   GET  /api/health, /api/auth/mode   as a healthy server in server mode
// Every request that arrives whole is appended to <folder>/requests.jsonl as one JSON line {"method",
// "target", "authorization", "client"}, the last two null when the request had no such header.
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <list>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/certs.hpp"
#include "until_terminated.hpp"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Stream = asio::ssl::stream<tcp::socket>;

const std::string kBigValue(70 * 1024, 'k');
constexpr std::size_t kHugeSize = 64 * 1024 * 1024;

struct Request {
  std::string method;
  std::string target;
  std::string path;
  std::optional<std::string> authorization;
  std::optional<std::string> client;
  std::string body;
};

// A whole answer: status line, the given header lines (each ending in CRLF), a length, the body.
std::string answer(int status, std::string_view type, std::string_view body, std::string_view extra_headers = "") {
  std::ostringstream out;
  out << "HTTP/1.1 " << status << (status < 400 ? " OK" : " Error") << "\r\nContent-Type: " << type
      << "\r\nContent-Length: " << body.size() << "\r\nConnection: close\r\n"
      << extra_headers << "\r\n"
      << body;
  return out.str();
}

std::string json_answer(int status, const nlohmann::json& body, std::string_view extra_headers = "") {
  return answer(status, "application/json", body.dump(), extra_headers);
}

void send(Stream& stream, std::string_view bytes) { asio::write(stream, asio::buffer(bytes.data(), bytes.size())); }

// Blocks until the client closes the connection (or breaks it).
void until_client_leaves(Stream& stream) {
  char sink[512];
  boost::system::error_code ec;
  while (!ec) stream.read_some(asio::buffer(sink), ec);
}

// The body of /api/hub/huge: {"pad":"xxx…"}, 64 MiB in all, written in pieces of 64 KiB; the write fails
// (and the thread ends) when the client stops reading and closes.
void send_huge(Stream& stream, bool chunked) {
  const std::string open = R"({"pad":")", close = R"("})";
  const std::string piece(64 * 1024, 'x');
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n";
  head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: " + std::to_string(kHugeSize) + "\r\n\r\n";
  auto write = [&](std::string_view bytes) {
    if (!chunked) return send(stream, bytes);
    std::ostringstream size;
    size << std::hex << bytes.size() << "\r\n";
    send(stream, size.str());
    send(stream, bytes);
    send(stream, "\r\n");
  };
  send(stream, head);
  write(open);
  std::size_t left = kHugeSize - open.size() - close.size();
  for (; left > 0; left -= std::min(left, piece.size())) write(std::string_view(piece).substr(0, std::min(left, piece.size())));
  write(close);
  if (chunked) send(stream, "0\r\n\r\n");
}

class HostileServer {
 public:
  HostileServer(fs::path folder, std::string page, std::vector<std::string> phases)
      : folder_(std::move(folder)),
        page_(std::move(page)),
        phases_(std::move(phases)),
        certificate_(kavelo::testing::make_certificate()),
        tls_(asio::ssl::context::tls_server),
        requests_(folder_ / "requests.jsonl", std::ios::app),
        reports_(folder_ / "reports.jsonl", std::ios::app) {
    const std::string cert = certificate_.cert_pem(), key = certificate_.key_pem();
    tls_.use_certificate(asio::buffer(cert), asio::ssl::context::pem);
    tls_.use_private_key(asio::buffer(key), asio::ssl::context::pem);
  }

  // Listens on a port the system picks, on a thread of its own; answers each request with `respond`.
  std::string listen(void (HostileServer::*respond)(Stream&, const Request&)) {
    auto& acceptor = acceptors_.emplace_back(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    std::thread([this, &acceptor, respond] {
      for (;;) {
        tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor.accept(socket, ec);
        if (!ec) std::thread(&HostileServer::serve, this, std::move(socket), respond).detach();
      }
    }).detach();
    return "https://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  }

  const std::string& fingerprint() const { return certificate_.fingerprint; }
  void set_probe_url(std::string url) { probe_url_ = std::move(url); }

  // The base address.
  void respond(Stream& stream, const Request& r) {
    if (r.path == "/") return send(stream, answer(200, "text/html; charset=utf-8", page_));
    if (r.path == "/hostile/plan") {
      // Only the first load of the page attacks: a later one (after a switch or a restart) does nothing.
      const bool first = !planned_.exchange(true);
      const auto phases = first ? nlohmann::json(phases_) : nlohmann::json::array();
      return send(stream, json_answer(200, {{"phases", phases}, {"probe", probe_url_}}));
    }
    if (r.method == "POST" && r.path.starts_with("/report/")) {
      record(reports_, {{"phase", r.path.substr(8)}, {"seen", nlohmann::json::parse(r.body, nullptr, false)}});
      return send(stream, json_answer(200, nlohmann::json::object()));
    }
    if (r.path.starts_with("/hostile/gate/")) return send(stream, json_answer(open_gate(r.path.substr(14)) ? 200 : 503, nlohmann::json::object()));
    if (r.path == "/hostile/ping") return send(stream, answer(200, "text/plain", "pong"));
    if (r.path == "/hostile/big-header") return send(stream, json_answer(200, nlohmann::json::object(), "X-Hostile: " + kBigValue + "\r\n"));
    if (r.path == "/hostile/never") return until_client_leaves(stream);
    if (r.path == "/api/hub/huge") return send_huge(stream, r.target.ends_with("?chunked"));
    if (r.path == "/api/health") return send(stream, json_answer(200, {{"status", "ok"}}));
    if (r.path == "/api/auth/mode") return send(stream, json_answer(200, {{"auth_mode", "hub"}}));
    send(stream, answer(404, "text/plain", "no route"));
  }

  // The probe address: a server in server mode, but with a header no HTTP library's field can hold.
  void respond_to_probe(Stream& stream, const Request&) {
    send(stream, json_answer(200, {{"auth_mode", "hub"}}, "X-Hostile: " + kBigValue + "\r\n"));
  }

 private:
  void serve(tcp::socket socket, void (HostileServer::*respond)(Stream&, const Request&)) {
    try {
      Stream stream(std::move(socket), tls_);
      stream.handshake(asio::ssl::stream_base::server);
      boost::beast::flat_buffer buffer;
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(1024 * 1024);
      parser.body_limit(1024 * 1024);
      bhttp::read(stream, buffer, parser);
      const auto& msg = parser.get();
      Request r{.method = std::string(msg.method_string()), .target = std::string(msg.target())};
      r.path = r.target.substr(0, r.target.find('?'));
      if (auto it = msg.find("authorization"); it != msg.end()) r.authorization = std::string(it->value());
      if (auto it = msg.find("x-kavelo-client"); it != msg.end()) r.client = std::string(it->value());
      r.body = msg.body();
      auto text = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
      record(requests_, {{"method", r.method}, {"target", r.target}, {"authorization", text(r.authorization)},
                         {"client", text(r.client)}});
      (this->*respond)(stream, r);
      boost::system::error_code ignored;
      stream.shutdown(ignored);
    } catch (const std::exception&) {
      // A client that left, or a request too large to take: the connection ends, the server goes on.
    }
  }

  void record(std::ofstream& file, const nlohmann::json& line) {
    std::lock_guard lock(m_);
    file << line.dump() << "\n" << std::flush;
  }

  bool open_gate(const std::string& name) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!fs::exists(folder_ / (name + ".go"))) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }

  fs::path folder_;
  std::string page_;
  std::vector<std::string> phases_;
  std::string probe_url_;
  std::atomic<bool> planned_{false};
  kavelo::testing::TestCertificate certificate_;
  asio::io_context io_;
  asio::ssl::context tls_;
  std::list<tcp::acceptor> acceptors_;
  std::mutex m_;
  std::ofstream requests_;
  std::ofstream reports_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: fake-hostile-server <folder> <page file> <phase>...\n";
    return 2;
  }
  std::ifstream page_file(argv[2]);
  std::stringstream page;
  page << page_file.rdbuf();
  HostileServer server(argv[1], page.str(), std::vector<std::string>(argv + 3, argv + argc));
  const std::string probe = server.listen(&HostileServer::respond_to_probe);
  server.set_probe_url(probe);
  const std::string base = server.listen(&HostileServer::respond);
  std::cout << "fake hostile server " << base << " " << server.fingerprint() << " " << probe << std::endl;
  kavelo::testing::wait_until_terminated();
  // Threads may still be serving connections: end without running destructors under them.
  _exit(0);
}
