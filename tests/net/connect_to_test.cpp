/*
 * Checks the rules for connect-to overrides, which send connections for chosen hosts to a loopback
 * address instead. The tests build up from a single entry, through matching a host and port and
 * parsing a list, to the seam that pairs the list with a CA file. The last two set environment
 * variables and follow them into Client objects. They run in child processes, because the
 * environment is read once and the result kept.
 */
#include "net/connect_to.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "net/client.h"

namespace solvane::net {
namespace {

TEST(ConnectTo, EntryRules) {
  struct Case {
    const char* entry;
    bool ok;
  };
  const Case cases[] = {
      {"drive.google.com:443:127.0.0.1:8443", true},
      {"drive.google.com:443:127.5.6.7:1", true},
      {"drive.google.com:443:localhost:65535", true},
      {"drive.google.com:443:LocalHost:8443", true},
      {"drive.google.com:443:[::1]:8443", true},
      {"drive.google.com:443:[0:0:0:0:0:0:0:1]:8443", true},
      {"[::1]:443:127.0.0.1:8443", true},
      // not loopback
      {"drive.google.com:443:10.0.0.1:8443", false},
      {"drive.google.com:443:128.0.0.1:8443", false},
      {"drive.google.com:443:[::2]:8443", false},
      {"drive.google.com:443:[::ffff:127.0.0.1]:8443", false},
      {"drive.google.com:443:example.com:8443", false},
      {"drive.google.com:443:localhost.evil.com:8443", false},
      {"drive.google.com:443:127.0.0.1.evil.com:8443", false},
      {"drive.google.com:443::8443", false},  // empty target keeps the real host
      // malformed
      {"", false},
      {"drive.google.com:443:127.0.0.1", false},
      {"drive.google.com:443:127.0.0.1:", false},
      {"drive.google.com:443:127.0.0.1:0", false},
      {"drive.google.com:443:127.0.0.1:65536", false},
      {"drive.google.com:443:127.0.0.1:84x3", false},
      {"drive.google.com::127.0.0.1:8443", false},
      {":443:127.0.0.1:8443", false},
      {"drive.google.com:443:127.0.0.1:8443:9", false},
      {"drive.google.com:443:[::1:8443", false},
      {"drive google.com:443:127.0.0.1:8443", false},
      {"drive.google.com:443:::1:8443", false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(CheckConnectToEntry(tc.entry).has_value(), tc.ok) << tc.entry;
  }
}

// Which hosts an entry list redirects (and so which connections trust the
// seam's CA): the entry's HOST and PORT, not where it connects to.
TEST(ConnectTo, RedirectedHosts) {
  // The second entry has colons inside its host, so its port is the 8443 after the bracket. Hosts
  // match whole and without regard to case: google.com does not match drive.google.com.
  const std::vector<std::string> entries{"drive.google.com:443:127.0.0.1:5000", "[::1]:8443:127.0.0.1:5000"};
  struct Case {
    const char* host;
    const char* port;
    bool redirected;
  } cases[] = {
      {"drive.google.com", "443", true},
      {"DRIVE.Google.COM", "443", true},
      {"drive.google.com", "8443", false},
      {"docs.google.com", "443", false},
      {"google.com", "443", false},
      {"[::1]", "8443", true},
      {"[::1]", "443", false},
      {"127.0.0.1", "5000", false},
      {"drive.google.com", "", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(Redirects(entries, tc.host, tc.port), tc.redirected) << tc.host;
  EXPECT_FALSE(Redirects({}, "drive.google.com", "443"));
}

TEST(ConnectTo, ListIsAllOrNothing) {
  // The blank after the comma is trimmed and does not become part of the second host.
  auto two = ParseConnectTo("drive.google.com:443:127.0.0.1:1000, docs.google.com:443:127.0.0.1:1000");
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (std::vector<std::string>{"drive.google.com:443:127.0.0.1:1000",
                                            "docs.google.com:443:127.0.0.1:1000"}));
  // A blank string is a valid list with no entries, not an error.
  EXPECT_TRUE(ParseConnectTo("  ").value().empty());
  EXPECT_FALSE(ParseConnectTo("drive.google.com:443:127.0.0.1:1000,docs.google.com:443:8.8.8.8:443"));
  // A trailing comma leaves an empty last entry, which fails the list just as a bad target does.
  EXPECT_FALSE(ParseConnectTo("drive.google.com:443:127.0.0.1:1000,"));
}

TEST(ConnectTo, SeamFromEnvironmentValues) {
  struct Case {
    const char* name;
    // nullptr stands for a variable that is not set, as getenv reports it.
    const char* connectTo;
    const char* caFile;
    std::vector<std::string> wantConnectTo;
    std::string wantCa;
    bool warns;
  };
  // The CA file is kept only beside a valid, non-empty list, so an extra CA is not trusted when
  // nothing is redirected. The reverse is allowed: a list without a CA file works. Only a list
  // that is refused gives a warning, not one that is unset or empty.
  const Case cases[] = {
      {"unset", nullptr, nullptr, {}, "", false},
      {"CA alone is ignored", nullptr, "/tmp/ca.pem", {}, "", false},
      {"valid pair",
       "a.test:443:127.0.0.1:9",
       "/tmp/ca.pem",
       {"a.test:443:127.0.0.1:9"},
       "/tmp/ca.pem",
       false},
      {"connect-to alone", "a.test:443:127.0.0.1:9", nullptr, {"a.test:443:127.0.0.1:9"}, "", false},
      {"non-loopback drops both", "a.test:443:192.0.2.1:9", "/tmp/ca.pem", {}, "", true},
      {"malformed drops both", "a.test:443", "/tmp/ca.pem", {}, "", true},
      {"empty list", "", "/tmp/ca.pem", {}, "", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::optional<std::string> warning;
    Seam s = SeamFromValues(tc.connectTo, tc.caFile, &warning);
    EXPECT_EQ(s.connectTo, tc.wantConnectTo);
    EXPECT_EQ(s.caFile, tc.wantCa);
    EXPECT_EQ(warning.has_value(), tc.warns);
  }
}

// The environment is read once per process, so each case runs in a child.
TEST(ConnectToDeathTest, EnvironmentIsReadOnceAndWarnsOnce) {
  // The threadsafe style starts the test program afresh for the child, so it cannot inherit an
  // environment that was already read in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is anchored at both ends and covers everything the child writes to stderr, so a
  // second warning would fail the test. The variable is corrected between the two calls to show
  // that the later value is ignored; the child's exit code reports whether both calls returned the
  // same empty seam.
  EXPECT_EXIT(
      {
        setenv("SOLVANE_CONNECT_TO", "drive.google.com:443:192.0.2.1:443", 1);
        setenv("SOLVANE_CA_FILE", "/tmp/ca.pem", 1);
        const Seam& first = EnvironmentSeam();
        setenv("SOLVANE_CONNECT_TO", "drive.google.com:443:127.0.0.1:443", 1);
        const Seam& second = EnvironmentSeam();
        Client client;
        bool ok = &first == &second && second.connectTo.empty() && second.caFile.empty() &&
                  client.seam().connectTo.empty();
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "^solvane: SOLVANE_CONNECT_TO ignored: entry \"drive.google.com:443:192.0.2.1:443\" connects to "
      "192.0.2.1, which is not a loopback address\n$");
}

TEST(ConnectToDeathTest, ValidEnvironmentReachesEveryClient) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The two settings are merged separately: a client's own connectTo replaces the environment's
  // list entirely, while its unset caFile is still filled from the environment. The pattern ^$
  // demands that the child prints no warning.
  EXPECT_EXIT(
      {
        setenv("SOLVANE_CONNECT_TO", "drive.google.com:443:127.0.0.1:8443,docs.google.com:443:[::1]:8443", 1);
        setenv("SOLVANE_CA_FILE", "/tmp/ca.pem", 1);
        Client plain;
        Options own;
        own.connectTo = {"relay.test:443:localhost:9000"};
        Client overridden(own);
        bool ok = plain.seam().connectTo.size() == 2 && plain.seam().caFile == "/tmp/ca.pem" &&
                  overridden.seam().connectTo == own.connectTo && overridden.seam().caFile == "/tmp/ca.pem";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace solvane::net
