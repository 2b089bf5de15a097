// Client address networks: which addresses pass, and which lists are refused.
#include <gtest/gtest.h>

#include "web/AddressFilter.h"

namespace web {
namespace {

TEST(AddressFilterTest, AddressesAgainstNetworks) {
  std::string error;
  const auto filter = AddressFilter::Parse("192.168.10.0/23, 10.0.0.7, fd00::/8, ::1", error);
  ASSERT_TRUE(filter) << error;
  struct Case {
    const char* address;
    bool allowed;
  };
  const Case cases[] = {
      {"192.168.10.1", true},
      {"192.168.11.254", true},
      {"192.168.12.1", false},
      {"::ffff:192.168.11.3", true},  // IPv4 clients on an IPv6 socket
      {"10.0.0.7", true},
      {"10.0.0.8", false},
      {"fd12:3456::1", true},
      {"fe80::1", false},
      {"::1", true},
      {"127.0.0.1", false},
      {"not an address", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(filter->Allows(c.address), c.allowed) << c.address;

  // The word "local" is accepted as a whole list and admits both loopback forms but not a public
  // address.
  const auto local = AddressFilter::Parse("local", error);
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->Allows("127.0.0.1"));
  EXPECT_TRUE(local->Allows("::1"));
  EXPECT_FALSE(local->Allows("8.8.8.8")) << local->Describe();
  EXPECT_TRUE(AddressFilter::AllowAll().Allows("8.8.8.8"));
}

TEST(AddressFilterTest, BadListsAreRefusedWithAReason) {
  // Each list must be refused with a non-empty reason: empty or only separators, prefixes beyond
  // 32 or 128 bits, a missing or trailing-garbage prefix, a host name, and an octet over 255.
  for (const char* list : {"", " , ", "192.168.1.0/33", "fd00::/129", "192.168.1.0/", "10.0.0.1/8x",
                           "example.org", "300.1.1.1"}) {
    std::string error;
    EXPECT_FALSE(AddressFilter::Parse(list, error)) << list;
    EXPECT_FALSE(error.empty()) << list;
  }
}

TEST(AddressFilterTest, LoopbackListenAddresses) {
  // Any 127.x.y.z address and the name localhost count as loopback; the wildcard listen addresses
  // do not.
  for (const char* host : {"127.0.0.1", "127.1.2.3", "::1", "localhost"}) {
    EXPECT_TRUE(IsLoopbackAddress(host)) << host;
  }
  for (const char* host : {"0.0.0.0", "::", "192.168.1.5"})
    EXPECT_FALSE(IsLoopbackAddress(host)) << host;
}

}  // namespace
}  // namespace web
