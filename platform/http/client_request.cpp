// The client's addresses and request heads: which server a URL names, which headers may go out, and the
// head of a request as it goes on the wire.
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <array>
#include <iterator>

#include "platform/http/beast_head.hpp"
#include "platform/http/client_parts.hpp"
#include "platform/http/wire.hpp"
#include "platform/text.hpp"

namespace kavelo::http::client_parts {

namespace bhttp = boost::beast::http;

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Characters that browsers leave raw in a path or query although strict URI rules want them escaped; servers
// expect them as typed.
constexpr std::string_view kRawTargetChars = "|^{}\"\\`";

// A byte that could end or split the request line, or that no browser sends unescaped.
bool is_unsendable_target_byte(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c <= 0x20 || c >= 0x7f;
}

// The address with the raw characters escaped, for the strict parser that resolves redirects.
std::string escape_raw_chars(std::string_view url) {
  std::string out;
  for (char c : url) {
    if (kRawTargetChars.find(c) == std::string_view::npos)
      out += c;
    else
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  }
  return out;
}

// Only the scheme and the authority go through the strict parser: that is where the server to contact is
// decided. The path and query are sent as received, since they only name something on that server.
// The scheme and authority of an address: where the request goes.
std::expected<std::shared_ptr<const Server>, std::string> parse_front(std::string_view front, const std::string& url) {
  auto parsed = boost::urls::parse_uri(front);
  if (!parsed) return std::unexpected(fmt::format("invalid URL \"{}\": {}", url, parsed.error().message()));
  // The parser may end an authority early after an IPv4 address ("127.0.0.1.example.com"); whatever it
  // leaves over would be a host that is not the one contacted.
  if (parsed->has_authority() && !parsed->encoded_path().empty())
    return std::unexpected(fmt::format("invalid URL \"{}\": invalid authority", url));
  const boost::urls::url_view u = *parsed;
  auto t = std::make_shared<Server>();
  t->scheme = lower_ascii(u.scheme());
  if (t->scheme != "http" && !t->https())
    return std::unexpected(fmt::format("unsupported URL scheme \"{}\" in \"{}\"", std::string(u.scheme()), url));
  if (!u.has_authority() || u.encoded_host().empty())
    return std::unexpected(fmt::format("invalid URL \"{}\": no host", url));
  t->host = u.host_address();
  t->host_is_ip = u.host_type() == boost::urls::host_type::ipv4 || u.host_type() == boost::urls::host_type::ipv6;
  const std::string default_port = t->https() ? "443" : "80";
  t->port = u.has_port() && !u.port().empty() ? std::string(u.port()) : default_port;
  t->authority = std::string(u.encoded_host_address());
  if (u.host_type() == boost::urls::host_type::ipv6) t->authority = "[" + t->authority + "]";
  if (t->port != default_port) t->authority += ":" + t->port;
  if (t->authority.size() > kMaxHeaderValueBytes)
    return std::unexpected(std::string("invalid URL: the host is too long"));
  t->host_port = t->authority.starts_with('[') ? "[" + t->host + "]:" + t->port : t->host + ":" + t->port;
  t->origin = t->scheme + "://" + t->host_port;
  return t;
}

// Only the scheme and the authority go through the strict parser: that is where the server to contact is
// decided. The path and query are sent as received, since they only name something on that server.
std::expected<Target, std::string> parse_target(const std::string& url) {
  const std::string_view whole(url);
  const auto scheme_end = whole.find("://");
  // One pass over the authority: find_first_of would search its set once for every character.
  const auto authority_end = std::find_if(whole.begin() + (scheme_end == std::string_view::npos ? 0 : scheme_end + 3),
                                          whole.end(), [](char c) { return c == '/' || c == '?' || c == '#'; });
  const auto rest_begin =
      authority_end == whole.end() ? std::string_view::npos : static_cast<std::size_t>(authority_end - whole.begin());
  const std::string_view front = whole.substr(0, rest_begin);
  std::string_view rest = rest_begin == std::string_view::npos ? std::string_view() : whole.substr(rest_begin);
  rest = rest.substr(0, rest.find('#'));
  // A thread's requests mostly go to one server after another (the proxy's all to one): the last front
  // it parsed is kept.
  thread_local std::string last_front;
  thread_local std::shared_ptr<const Server> last;
  Target t;
  if (!last_front.empty() && front == last_front) {
    t.server = last;
  } else {
    auto parsed = parse_front(front, url);
    if (!parsed) return std::unexpected(parsed.error());
    t.server = std::move(*parsed);
    last_front = front;
    last = t.server;
  }
  if (std::any_of(rest.begin(), rest.end(), is_unsendable_target_byte))
    return std::unexpected(fmt::format("invalid URL \"{}\": the path or query holds a space, a control character "
                                       "or a byte outside ASCII",
                                       url));
  const auto query_begin = rest.find('?');
  const std::string_view path = rest.substr(0, query_begin);
  t.request_target = path.empty() ? "/" : std::string(path);
  if (query_begin != std::string_view::npos) t.request_target += rest.substr(query_begin);
  return t;
}

std::string Target::shown_url() const {
  // A path holds no "?": the first one starts the query.
  return fmt::format("{}://{}{}", server->scheme, server->authority,
                     std::string_view(request_target).substr(0, request_target.find('?')));
}

// The bytes a header name may hold, as a table: every header of every request is checked.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool is_token_char(unsigned char c) { return kTokenChars[c]; }

// A header value may hold tab, visible ASCII and any byte from 0x80; other control bytes could split the
// header block, so a request carrying one is refused before anything is sent.
bool is_valid_header_value(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

std::expected<void, std::string> check_headers(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(c); }))
      return std::unexpected(fmt::format("invalid header name \"{}\"", name));
    if (!is_valid_header_value(value)) return std::unexpected(fmt::format("invalid header value for \"{}\"", name));
    if (name.size() > kMaxHeaderValueBytes || value.size() > kMaxHeaderValueBytes)
      return std::unexpected(fmt::format("header \"{}\" is too long ({} bytes)", name.substr(0, 64), value.size()));
  }
  return {};
}

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

// Whether a request may go out a second time when the first try may or may not have reached the server:
// sending it twice must do no more than sending it once.
bool safe_to_repeat(const Request& request) {
  const std::string_view m = request.method;
  if (m == "GET" || m == "HEAD" || m == "OPTIONS") return true;
  return (m == "PUT" || m == "DELETE") && request.body.empty() && !request.body_source;
}

// The head of the request: the host (unless given), the client's defaults (unless given), the request's
// headers in order, then the framing of its body. Headers that bear on the framing or the connection
// ("connection", "transfer-encoding", "content-length") are merged by Beast; every other head is written
// directly, as Beast would write it.
RequestHead build_request(const Request& request, const Target& target, const Headers& defaults, std::string& text) {
  auto named = [&](std::string_view name) {
    return std::any_of(request.headers.begin(), request.headers.end(),
                       [&](const auto& h) { return iequals(h.first, name); });
  };
  auto framing = [](const Headers& headers) {
    return std::any_of(headers.begin(), headers.end(), [](const auto& h) {
      return iequals(h.first, "connection") || iequals(h.first, "transfer-encoding") ||
             iequals(h.first, "content-length");
    });
  };
  const std::string_view m = request.method;
  const bool length = !request.body_source &&
                      (!request.body.empty() || m == "POST" || m == "PUT" || m == "PATCH");
  RequestHead out;
  out.head = m == "HEAD";
  if (framing(defaults) || framing(request.headers)) {
    bhttp::request<bhttp::empty_body> req;
    const auto verb = bhttp::string_to_verb(m);
    if (verb == bhttp::verb::unknown)
      req.method_string(m);
    else
      req.method(verb);
    req.target(target.request_target);
    req.version(11);
    if (!named("host")) req.set(bhttp::field::host, target.server->authority);
    for (const auto& [name, value] : defaults)
      if (!named(name)) req.insert(name, value);
    for (const auto& [name, value] : request.headers) req.insert(name, value);
    if (request.body_source) req.chunked(true);
    if (length) req.content_length(request.body.size());
    out.keep_alive = req.keep_alive();
    text.clear();
    append_beast_head(req, text);
    return out;
  }
  // Written in place, in one piece of the size it takes; a small body is put after it (see exchange_on).
  char length_line[48];
  const std::size_t length_size =
      length ? static_cast<std::size_t>(
                   fmt::format_to(length_line, "Content-Length: {}\r\n", request.body.size()) - length_line)
             : 0;
  const auto lines = [&](const auto& line) {
    if (!named("host")) line("Host", target.server->authority);
    for (const auto& [name, value] : defaults)
      if (!named(name)) line(name, value);
    for (const auto& [name, value] : request.headers) line(name, value);
    if (request.body_source) line("Transfer-Encoding", "chunked");
  };
  constexpr std::string_view kVersion = " HTTP/1.1\r\n";
  std::size_t size = m.size() + 1 + target.request_target.size() + kVersion.size() + length_size + kCrlf.size();
  lines([&](std::string_view name, std::string_view value) { size += header_line_size(name, value); });
  text.reserve(size + (request.body.size() <= kReadBufferSize ? request.body.size() : 0));
  text.resize_and_overwrite(size, [&](char* p, std::size_t) {
    char* at = put_bytes(p, m);
    *at++ = ' ';
    at = put_bytes(at, target.request_target);
    at = put_bytes(at, kVersion);
    lines([&](std::string_view name, std::string_view value) { at = put_header_line(at, name, value); });
    at = put_bytes(at, std::string_view(length_line, length_size));
    // What was written, not the size handed in: g++ 12's library hands in the grown capacity.
    return static_cast<std::size_t>(put_bytes(at, kCrlf) - p);
  });
  return out;
}

}  // namespace kavelo::http::client_parts
