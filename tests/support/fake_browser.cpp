/*
 * Installs itself as the window system's external opener, and for each opened address splits the
 * query into pairs and records a Visit. Unless told to stay away or fail, it starts a thread that
 * requests the favicon and then the redirect path at the callback port. The mutex guards the
 * chosen behaviour, the visits and the threads. Each thread fills in its own visit once both
 * exchanges end, and visits() and the destructor join the threads before reading or returning.
 */
#include "support/fake_browser.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include "platform/url.hpp"
#include "src/team/pkce.hpp"

namespace kavelo::testing {

// A connect failure is the only failure reported. A write or read error, including the end of
// stream that ends the read, leaves whatever arrived as the answer.
std::optional<std::string> raw_exchange_bytes(std::uint16_t port, const std::string& bytes) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return std::nullopt;
  asio::write(socket, asio::buffer(bytes), ec);
  std::string data;
  asio::read(socket, asio::dynamic_buffer(data), ec);
  return data;
}

FakeBrowser::FakeBrowser(FakeWindowSystem& windows) : windows_(windows) {
  windows_.on_open_external([this](const std::string& url) { return open(url); });
}

FakeBrowser::~FakeBrowser() {
  // The opener is unhooked before the threads are joined.
  windows_.on_open_external({});
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(m_);
    // The threads are joined outside the lock because each thread takes m_ at its end, so joining
    // under it would deadlock.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void FakeBrowser::act(Then then, std::string value) {
  std::lock_guard lock(m_);
  then_ = then;
  value_ = std::move(value);
}

std::vector<FakeBrowser::Visit> FakeBrowser::visits() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(m_);
    // Only threads started before this swap are joined. A sign-in opened afterwards may still be
    // filling its visit.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  std::lock_guard lock(m_);
  return visits_;
}

// The first pair with the key wins, so a repeated key answers its earliest value.
std::optional<std::string> FakeBrowser::pair(const Visit& visit, const std::string& key) const {
  for (const auto& [k, v] : visit.pairs)
    if (k == key) return v;
  return std::nullopt;
}

std::expected<void, std::string> FakeBrowser::open(const std::string& url) {
  Then then;
  std::string value;
  {
    std::lock_guard lock(m_);
    then = then_;
    value = value_;
  }
  // A failed open records no visit.
  if (then == Then::fail_to_open) return std::unexpected("no browser could show " + url);

  Visit visit;
  visit.authorize_url = url;
  auto parsed = parse_url(url);
  if (parsed) {
    std::string_view query = parsed->encoded_query();
    // Each '&' piece is parsed on its own so that order and repeated keys survive. For
    // "a=1&b=2&a=3" the pairs are a=1, b=2, a=3, and a piece that parses to nothing is dropped.
    while (!query.empty()) {
      auto amp = query.find('&');
      auto piece = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      auto one = parse_query(piece);
      if (!one.empty()) visit.pairs.emplace_back(*one.begin());
    }
  }
  auto redirect = pair(visit, "redirect_uri").value_or("");
  auto state = pair(visit, "state").value_or("");
  // callback_port stays 0 when the redirect has no explicit port.
  if (auto target = parse_url(redirect); target && target->has_port()) visit.callback_port = target->port_number();
  if (then == Then::stay_away) {
    std::lock_guard lock(m_);
    visits_.push_back(std::move(visit));
    return {};
  }
  // The callback path is the redirect's path, or "/" when the redirect does not parse.
  const std::string path = parse_url(redirect) ? std::string(parse_url(redirect)->encoded_path()) : "/";
  // With path "/cb", value "xyz" and state "s1", sign_in gives "/cb?code=xyz&state=s1", and cancel
  // gives "/cb?error=xyz&code=ignored&state=s1".
  const std::string back =
      then == Then::sign_in
          ? fmt::format("{}?code={}&state={}", path, form_urlencode(value), form_urlencode(state))
          : fmt::format("{}?error={}&code=ignored&state={}", path, form_urlencode(value), form_urlencode(state));
  // The browser returns a moment later, on its own; the app does not wait for it to open.
  std::lock_guard lock(m_);
  // The thread writes back by index rather than by reference, since later push_backs may
  // reallocate visits_.
  const std::size_t index = visits_.size();
  visits_.push_back(visit);
  threads_.emplace_back([this, index, port = visit.callback_port, back] {
    auto request = [port](const std::string& target) {
      return raw_exchange_bytes(
          port, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: text/html\r\n\r\n", target, port));
    };
    // The favicon request goes first, as a browser's would, and each request is its own connection
    // read until the app closes it.
    auto icon = request("/favicon.ico");
    auto callback = request(back);
    std::lock_guard lock(m_);
    visits_[index].icon_answer = std::move(icon);
    visits_[index].callback_answer = std::move(callback);
  });
  return {};
}

}  // namespace kavelo::testing
