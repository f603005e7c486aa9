#include "platform/host_lookup.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kavelo {
namespace {

using namespace std::chrono_literals;

std::uint16_t port_of(const sockaddr_storage& s) {
  return ntohs(s.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(s).sin_port
                                      : reinterpret_cast<const sockaddr_in6&>(s).sin6_port);
}

bool is_loopback(const sockaddr_storage& s) {
  if (s.ss_family == AF_INET) return ntohl(reinterpret_cast<const sockaddr_in&>(s).sin_addr.s_addr) >> 24 == 127;
  return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(s).sin6_addr);
}

// A name's answer is shared by the callers that ask at once and by those that ask soon after, each with the
// port it asked for.
TEST(HostLookup, EveryCallerGetsTheNamesAddressesWithItsOwnPort) {
  std::vector<std::optional<std::vector<sockaddr_storage>>> answers(8);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < answers.size(); ++i)
    callers.emplace_back([&, i] { answers[i] = look_up_host("localhost", static_cast<std::uint16_t>(8000 + i), 2s); });
  for (auto& caller : callers) caller.join();
  answers.push_back(look_up_host("localhost", 9999, 2s));
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(answers[i]);
    ASSERT_FALSE(answers[i]->empty());
    const std::uint16_t port = i < 8 ? static_cast<std::uint16_t>(8000 + i) : 9999;
    for (const auto& address : *answers[i]) {
      EXPECT_TRUE(is_loopback(address));
      EXPECT_EQ(port_of(address), port);
    }
  }
}

TEST(HostLookup, NothingForANameThatDoesNotResolve) {
  EXPECT_FALSE(look_up_host("no-such-host.invalid", 80, 2s));
  EXPECT_FALSE(look_up_host("", 80, 2s));
}

}  // namespace
}  // namespace kavelo
