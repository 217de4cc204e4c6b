/*
 * Pins down how a peer address is reduced to values that can be compared. An IPv4-mapped IPv6
 * address must count as the plain IPv4 address, while other IPv6 forms keep their own identity.
 * Both tests walk tables of literals: the first checks what each address turns into, the second
 * which pairs share a key.
 */
#include <gtest/gtest.h>

#include <string>

#include "limits.hpp"

namespace orvalent::server {
namespace {

namespace asio = boost::asio;

// make_address throws on a malformed literal, so a typo in a table fails the test.
asio::ip::address ip(const std::string& text) { return asio::ip::make_address(text); }

TEST(PeerAddress, AMappedIPv4AddressIsThatIPv4Address) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::ffff:127.0.0.1", "127.0.0.1"},
      {"::ffff:203.0.113.9", "203.0.113.9"},
      {"::ffff:0.0.0.0", "0.0.0.0"},
      {"::1", "::1"},
      {"2001:db8::7", "2001:db8::7"},
      // IPv6 addresses that only carry an IPv4 address inside stay IPv6 hosts.
      {"::203.0.113.9", "::203.0.113.9"},          // IPv4-compatible, long deprecated
      {"64:ff9b::cb00:7109", "64:ff9b::cb00:7109"},  // NAT64
      {"::ffff:0:cb00:7109", "::ffff:0:cb00:7109"},  // IPv4-translated
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peerAddress(ip(c.in)), ip(c.out)) << c.in;
    // The keys get the unconverted address, so they must unwrap the mapped form themselves.
    EXPECT_EQ(exactKey(ip(c.in)), exactKey(ip(c.out))) << c.in;
    EXPECT_EQ(limitKey(ip(c.in)), limitKey(ip(c.out))) << c.in;
  }
}

TEST(PeerAddress, KeysOfIPv4AreWholeAddressesAndOfIPv6Their64) {
  struct Case {
    std::string a, b;
    bool sameLimit, sameExact;
  } cases[] = {
      {"127.0.0.1", "::ffff:127.0.0.1", true, true},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.2", false, false},  // not one /64 of IPv6
      {"127.0.0.1", "127.0.0.2", false, false},
      {"2001:db8::1", "2001:db8::2", true, false},
      {"2001:db8:0:0:ffff::1", "2001:db8::2", true, false},
      {"2001:db8:0:1::1", "2001:db8::1", false, false},
      {"::1", "127.0.0.1", false, false},
  };
  for (const auto& c : cases) {
    // 2001:db8:0:0:ffff::1 and 2001:db8::2 agree in their first four groups, hence one limit key;
    // 2001:db8:0:1::1 differs in the fourth.
    EXPECT_EQ(limitKey(ip(c.a)) == limitKey(ip(c.b)), c.sameLimit) << c.a << " " << c.b;
    EXPECT_EQ(exactKey(ip(c.a)) == exactKey(ip(c.b)), c.sameExact) << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace orvalent::server
