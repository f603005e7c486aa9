// A stand-in for the `ollama` program, for tests. Packed at test time into the archive that the managed
// install downloads, it reads "fake-ollama.json" beside itself:
//
//   {"mode": "serve" | "silent" | "exit", "port": <number>, "version": "<text>"}
//
// "serve <anything>": with mode "serve" it listens on 127.0.0.1 at `port` at once and answers every request
// with 200: "/api/version" with {"version": <version>}, anything else with {"models": []}; with "silent" it
// runs without ever listening; with "exit" it ends at once with status 1. It ends with the process that
// started it.
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::string self = argv[0];
  std::ifstream in(self.substr(0, self.rfind('/') + 1) + "fake-ollama.json");
  const auto config = nlohmann::json::parse(in, nullptr, false);
  if (argc < 2 || config.is_discarded()) return 2;
  const std::string mode = config.value("mode", "serve");
  if (mode == "exit") return 1;
  if (mode == "silent") {
    for (;;) ::pause();
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(config.value("port", 0)));
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0) {
    std::perror("fake ollama: listen");
    return 3;
  }
  const std::string version = nlohmann::json{{"version", config.value("version", "0.0.0")}}.dump();
  const std::string tags = R"({"models":[]})";
  for (;;) {
    const int conn = ::accept(listener, nullptr, nullptr);
    if (conn < 0) continue;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(conn, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string& body = request.find(" /api/version ") != std::string::npos ? version : tags;
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!::write(conn, answer.data(), answer.size());
    ::close(conn);
  }
}
