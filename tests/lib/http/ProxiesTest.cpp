// The client address behind trusted proxies: the settings' entries, and the walk over
// X-Forwarded-For with trusted and untrusted peers, several hops and malformed values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/Proxies.hpp"

namespace {

// Drives http::TrustedProxies from tables of cases: entries go in through Add, single addresses
// are asked with Trusts, and a peer with its header fields goes through ClientAddress. Add reports
// a refusal as an error that tests true, so a false result means the entry was taken. The entry
// table builds a new set for each row, while the other tests fill a set first and then only query
// it. Rows are checked with EXPECT, so one failing row does not hide the rows behind it.
struct EntryCase {
  const char* entry;
  bool accepted;
};

TEST(TrustedProxies, EntriesOfTheSetting) {
  const EntryCase cases[] = {
      {"127.0.0.1", true},    {"10.0.0.0/8", true},  {"::1", true},           {"fd00::/8", true},
      {" 192.168.0.0/16 ", true}, {"10.1.2.3/8", true}, {"0.0.0.0/0", true},  {"", false},
      {"10.0.0.0/33", false}, {"10.0.0.0/", false},  {"/8", false},           {"10.0.0.0/8x", false},
      {"localhost", false},   {"::/129", false},     {"10.0.0.0/-1", false},  {"10.0.0.1:80", false},
  };
  for (const EntryCase& c : cases) {
    http::TrustedProxies p;
    errors::Error err = p.Add(c.entry);
    EXPECT_EQ(!err, c.accepted) << '"' << c.entry << "\": " << err.Message();
    if (err) {
      // The message has to quote the entry as it was given. For the empty entry the search finds
      // position 0, so that row is decided by the acceptance check alone.
      EXPECT_NE(err.Message().find(c.entry), std::string::npos) << err.Message();
    }
  }
}

TEST(TrustedProxies, RangesCoverTheirAddressesOnly) {
  http::TrustedProxies p;
  ASSERT_FALSE(p.Add("10.1.2.3/8"));  // host bits ignored
  // A /33 ends one bit into the third group: 2001:db8:7fff::1 has that bit clear and is covered,
  // 2001:db8:8000::1 has it set and is not.
  ASSERT_FALSE(p.Add("2001:db8::/33"));
  struct {
    const char* address;
    bool trusted;
  } cases[] = {{"10.0.0.0", true},         {"10.255.255.255", true}, {"11.0.0.0", false},
               {"9.255.255.255", false},   {"::ffff:10.9.9.9", true}, {"2001:db8::1", true},
               {"2001:db8:7fff::1", true}, {"2001:db8:8000::1", false}, {"2001:db9::", false}};
  for (const auto& c : cases) {
    auto a = http::IpAddress::Parse(c.address);
    ASSERT_TRUE(a) << c.address;
    EXPECT_EQ(p.Trusts(*a), c.trusted) << c.address;
  }
  // Even a prefix of length zero stays within its address family.
  http::TrustedProxies all4;
  ASSERT_FALSE(all4.Add("0.0.0.0/0"));
  EXPECT_TRUE(all4.Trusts(*http::IpAddress::Parse("203.0.113.1")));
  EXPECT_FALSE(all4.Trusts(*http::IpAddress::Parse("2001:db8::1")));
}

struct ForwardCase {
  const char* name;
  const char* peer;
  std::vector<std::string_view> fields;
  const char* client;
};

TEST(TrustedProxies, ClientAddressFromForwardedFor) {
  http::TrustedProxies p;
  for (const char* e : {"127.0.0.1", "10.0.0.0/8", "fd00::/8"}) ASSERT_FALSE(p.Add(e));
  const ForwardCase cases[] = {
      {"untrusted peer is the client", "203.0.113.9", {"198.51.100.7"}, "203.0.113.9"},
      {"trusted peer without the field", "127.0.0.1", {}, "127.0.0.1"},
      {"trusted peer, empty field", "127.0.0.1", {""}, "127.0.0.1"},
      {"one hop", "127.0.0.1", {"198.51.100.7"}, "198.51.100.7"},
      {"two trusted hops", "127.0.0.1", {"198.51.100.7, 10.1.2.3"}, "198.51.100.7"},
      {"made-up entries left of the client", "127.0.0.1", {"6.6.6.6, 198.51.100.7, 10.0.0.5"}, "198.51.100.7"},
      {"several fields in order", "127.0.0.1", {"6.6.6.6, 198.51.100.7", "10.0.0.5"}, "198.51.100.7"},
      {"every entry trusted", "127.0.0.1", {"10.0.0.9, 10.0.0.5"}, "10.0.0.9"},
      {"malformed right-most entry", "127.0.0.1", {"198.51.100.7, garbage"}, "127.0.0.1"},
      {"malformed entry behind a trusted hop", "127.0.0.1", {"198.51.100.7, unknown, 10.0.0.5"}, "10.0.0.5"},
      {"IPv4 with a port", "127.0.0.1", {"198.51.100.7:5555"}, "198.51.100.7"},
      {"bracketed IPv6 with a port", "127.0.0.1", {"[2001:db8::1]:443, 10.0.0.5"}, "2001:db8::1"},
      {"plain IPv6", "127.0.0.1", {"2001:DB8:0:0::1"}, "2001:db8::1"},
      {"IPv6 peer", "fd00::5", {"198.51.100.7"}, "198.51.100.7"},
      {"mapped peer", "::ffff:127.0.0.1", {"198.51.100.7"}, "198.51.100.7"},
      {"empty items and blanks", "127.0.0.1", {" 198.51.100.7 ,, \t"}, "198.51.100.7"},
      {"brackets around IPv4", "127.0.0.1", {"[198.51.100.7]"}, "127.0.0.1"},
      {"IPv6 with a zone", "127.0.0.1", {"fe80::1%eth0"}, "127.0.0.1"},
      {"port out of range", "127.0.0.1", {"198.51.100.7:70000"}, "127.0.0.1"},
      {"unbracketed IPv6 with a port", "127.0.0.1", {"2001:db8::1:443x"}, "127.0.0.1"},
      {"overlong entry", "127.0.0.1", {std::string_view("11111111111111111111111111111111111111111111111111111111111111111111")},
       "127.0.0.1"},
  };
  for (const ForwardCase& c : cases) EXPECT_EQ(p.ClientAddress(c.peer, c.fields), c.client) << c.name;
}

TEST(TrustedProxies, NoneTrustedKeepsThePeer) {
  http::TrustedProxies none;
  std::vector<std::string_view> fields{"198.51.100.7"};
  EXPECT_TRUE(none.Empty());
  // Loopback gets no trust by default, so the header field is ignored.
  EXPECT_EQ(none.ClientAddress("127.0.0.1", fields), "127.0.0.1");
}

}  // namespace
