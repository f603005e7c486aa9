// Plays the person's browser and the account service's sign-in page for the app's sign-in: it takes the
// authorize address the app opens, reads its pairs, and returns to the app's loopback callback the way a
// browser does: first the site icon ("/favicon.ico"), then the redirect address with the code the provider
// handed out (or its error) and the state it was given. Each exchange is recorded as raw bytes.
#pragma once
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/fake_window_system.hpp"

namespace kavelo::testing {

// Sends the bytes to 127.0.0.1:port and reads until the other side closes: the raw answer ("" when none).
// Nothing when no one listens there.
std::optional<std::string> raw_exchange_bytes(std::uint16_t port, const std::string& bytes);

class FakeBrowser {
 public:
  enum class Then { sign_in, cancel, stay_away, fail_to_open };

  explicit FakeBrowser(FakeWindowSystem& windows);  // becomes the system opener
  ~FakeBrowser();                                   // waits for its visits to end
  FakeBrowser(const FakeBrowser&) = delete;
  FakeBrowser& operator=(const FakeBrowser&) = delete;

  // What the next sign-ins do: return with this code; return with `error` (and a code); never come back;
  // or fail to open at all, with an error that quotes the address, as some openers do.
  void act(Then then, std::string value = "");

  struct Visit {
    std::string authorize_url;
    std::vector<std::pair<std::string, std::string>> pairs;  // the authorize address's query, in order
    std::uint16_t callback_port = 0;
    std::optional<std::string> icon_answer;      // raw answer to GET /favicon.ico
    std::optional<std::string> callback_answer;  // raw answer to the callback
  };
  // The visits so far, once their exchanges ended.
  std::vector<Visit> visits();
  std::optional<std::string> pair(const Visit& visit, const std::string& key) const;

 private:
  std::expected<void, std::string> open(const std::string& url);

  FakeWindowSystem& windows_;
  std::mutex m_;
  Then then_ = Then::sign_in;
  std::string value_;
  std::vector<std::thread> threads_;
  std::vector<Visit> visits_;
};

}  // namespace kavelo::testing
