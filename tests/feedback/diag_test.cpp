// The problem list and the OS version texts.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <regex>
#include <thread>

#include "base/context.h"
#include "feedback/diag_log.h"
#include "feedback/os_version.h"

namespace solvane::feedback {
namespace {

// Checks the texts that describe a user's system and recent problems. The table tests call plain
// functions with fixed input: version numbers or os-release text go in, one readable line comes
// out. OSVersion is then compared with what uname reports on the machine running the test. The
// rest follows an error into DiagLog, which stamps it with the time and a context, masks keys in
// its URLs, keeps the latest entries and returns them as text.
TEST(WindowsVersionName, Table) {
  // For major version 10 the build decides the name: 21999 still reads Windows 10 and 22000 is the
  // first to read Windows 11. Below 10 the numbers are shown as they are, so 6, 3 and 9600 give
  // "Windows 6.3 (build 9600)".
  struct Case {
    uint32_t major, minor, build;
    const char* want;
  } cases[] = {
      {10, 0, 22631, "Windows 11 (build 22631)"}, {10, 0, 22000, "Windows 11 (build 22000)"},
      {10, 0, 21999, "Windows 10 (build 21999)"}, {10, 0, 19045, "Windows 10 (build 19045)"},
      {11, 0, 100, "Windows 10 (build 100)"},     {6, 3, 9600, "Windows 6.3 (build 9600)"},
      {6, 1, 7601, "Windows 6.1 (build 7601)"},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsVersionName(c.major, c.minor, c.build), c.want);
}

// PRETTY_NAME wins when present; otherwise NAME is joined with VERSION_ID, or stands alone if
// there is no version. Values may be bare or in either kind of quotes, a carriage return at the
// line end is dropped, and backslash escapes are resolved. Text without a name gives an empty
// string, which the next function relies on for its fallback.
TEST(OsReleaseName, Table) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"NAME=Fedora\nVERSION_ID=40\n", "Fedora 40"},
      {"NAME='Arch Linux'\r\n", "Arch Linux"},
      {"PRETTY_NAME=\"Say \\\"hi\\\" \\\\ \\$x\"", "Say \"hi\" \\ $x"},
      {"# comment only\nID=x\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(osReleaseName(c.text), c.want) << c.text;
}

TEST(LinuxVersionText, Table) {
  const char* debian = "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n";
  struct Case {
    const char* osRelease;
    const char* sysname;
    const char* release;
    const char* want;
  } cases[] = {
      {debian, "Linux", "6.1.0-18-amd64", "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64)"},
      {"NAME=Fedora\nVERSION_ID=40\n", "Linux", "6.8.5", "Fedora 40 (kernel 6.8.5)"},
      // No os-release file, or one without a name: the kernel's own name.
      {"", "Linux", "5.15.0", "Linux (kernel 5.15.0)"},
      {"ID=x\n", "GNU/Linux", "5.15.0", "GNU/Linux (kernel 5.15.0)"},
      // uname failed.
      {debian, "", "", "Debian GNU/Linux 12 (bookworm)"},
      {"", "", "", "Linux"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(linuxVersionText(c.osRelease, c.sysname, c.release), c.want) << c.osRelease << c.release;
  }
}

TEST(OSVersion, NamesThisKernel) {
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  const std::string text = OSVersion();
  EXPECT_TRUE(text.ends_with(std::string(" (kernel ") + u.release + ")")) << text;
  // An empty distribution name would still pass the check on the ending, so this one makes sure
  // that something stands before the kernel part.
  EXPECT_FALSE(text.starts_with(" (kernel")) << text;
}

// A value is masked only inside a URL and only for a parameter named exactly "key" in upper or
// lower case, so "apikey" and "monkey" stay. The value ends at an ampersand, a hash, a quote or a
// closing bracket, and the text after it is kept. An empty value is left empty.
TEST(MaskKeys, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"GET https://www.googleapis.com/drive/v3/files/x?alt=json&key=AIzaSyA-123_x: 403",
       "GET https://www.googleapis.com/drive/v3/files/x?alt=json&key=REDACTED: 403"},
      {"https://h/p?key=abc&fields=id", "https://h/p?key=REDACTED&fields=id"},
      {"\"https://h/p?Key=abc\" failed", "\"https://h/p?Key=REDACTED\" failed"},
      {"a https://h/?key=1 and https://h/?x=1&key=2#frag.",
       "a https://h/?key=REDACTED and https://h/?x=1&key=REDACTED#frag."},
      {"https://h/p?apikey=abc&monkey=1", "https://h/p?apikey=abc&monkey=1"},
      {"https://h/p?key=", "https://h/p?key="},
      {"no url here, key=abc", "no url here, key=abc"},
      {"(see https://h/p?key=abc).", "(see https://h/p?key=REDACTED)."},
  };
  for (const auto& c : cases) EXPECT_EQ(maskKeys(c.in), c.want) << c.in;
}

TEST(DiagLog, EntryFormAndMask) {
  DiagLog log;
  EXPECT_EQ(log.text(), "(none)\n");
  log.add("scanning x", Error("GET https://h/files?key=SECRETKEY: 400"));
  const std::string text = log.text();
  EXPECT_TRUE(std::regex_match(
      text, std::regex(
                R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  scanning x: GET https://h/files\?key=REDACTED: 400\n$)")))
      << text;
  EXPECT_EQ(text.find("SECRETKEY"), std::string::npos);
}

TEST(DiagLog, KeepsTheLastThirtyAndIgnoresCancellation) {
  DiagLog log;
  for (int i = 1; i <= 31; ++i) log.add("ctx", Error("problem " + std::to_string(i)));
  // The cancellation is wrapped in another error, so it has to be recognized through the chain and
  // not by comparing the message. The empty optional after it means "no error" and adds no entry
  // either.
  log.add("ctx", Error(kCanceled).Wrap("scan"));
  log.add("ctx", std::optional<Error>());
  const std::string text = log.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 30);
  // The newline is part of the search because "problem 1" alone would also match "problem 10" to
  // "problem 19". Of 31 entries the first is the one pushed out.
  EXPECT_EQ(text.find("problem 1\n"), std::string::npos);
  EXPECT_NE(text.find("ctx: problem 2\n"), std::string::npos);
  EXPECT_NE(text.find("ctx: problem 31\n"), std::string::npos);
  EXPECT_EQ(text.find("canceled"), std::string::npos);
  // A deadline is a real failure to the user and is kept.
  log.add("sending messages", Error(kDeadlineExceeded));
  EXPECT_NE(log.text().find("sending messages: context deadline exceeded\n"), std::string::npos);
}

TEST(DiagLog, ConcurrentAdds) {
  DiagLog log;
  {
    // The vector lives in a block of its own, so all four threads are joined before the final text
    // is read. They add 800 entries, of which 30 remain.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          log.add("ctx", Error("x"));
          (void)log.text();
        }
      });
    }
  }
  const std::string text = log.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 30);
}

}  // namespace
}  // namespace solvane::feedback
