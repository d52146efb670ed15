/*
 * Tests how the install record is stored in and read back from the registry, which the sandbox
 * fixture replaces with one of its own. Read looks under the current user first and then under the
 * local machine, while Write stores under the current user only. The tests set or inspect raw
 * values through RegistryKey, so each direction is checked without relying on the other; only the
 * later ones use Write and Read together. Tests that loop over cases open a new sandbox in each
 * round, so no value carries over.
 */
#include "install/install.h"

#include <functional>

#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace solvane::install {
namespace {

using platform::RegistryKey;
using platform::RegistryRoot;
using platform::RegistryType;
using solvane::testing::SandboxTest;

class InstallRecord : public SandboxTest {};

constexpr const char* kId = "0123456789abcdef0123456789abcdef";

// Creates the key if needed, so calling it alone leaves a key without values, a case that Read has
// to treat as no record.
RegistryKey keyIn(RegistryRoot root) { return RegistryKey::Create(root, kKey).value(); }

// Returns void because ASSERT_TRUE needs that. A failed assertion leaves only this helper, and the
// calling test goes on.
void putRecord(RegistryRoot root, const std::string& id, const std::string& version, uint32_t ping) {
  auto key = keyIn(root);
  ASSERT_TRUE(key.SetString("InstallId", id));
  ASSERT_TRUE(key.SetString("Version", version));
  ASSERT_TRUE(key.SetString("InstallDir", "/opt/solvane"));
  ASSERT_TRUE(key.SetDWord("PingSent", ping));
}

TEST_F(InstallRecord, ReadPrefersTheUserRecordAndFallsThroughWhenItIsEmpty) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    Record want;
  };
  // Record's fields are InstallID, Version, InstallDir, PingSent and PerUser; the last tells which
  // root the record came from. The id decides whether a root holds a record: if it is empty,
  // absent or not text, the whole root is skipped, so "9.9.9" never mixes with machine values. An
  // id alone is enough, and other missing values stay empty.
  const Case cases[] = {
      {"nothing anywhere", [] {}, Record{}},
      {"user only", [] { putRecord(RegistryRoot::CurrentUser, kId, "1.3.0", 1); },
       Record{kId, "1.3.0", "/opt/solvane", true, true}},
      {"machine only", [] { putRecord(RegistryRoot::LocalMachine, "m", "1.2.0", 0); },
       Record{"m", "1.2.0", "/opt/solvane", false, false}},
      {"both: user wins",
       [] {
         putRecord(RegistryRoot::LocalMachine, "m", "1.2.0", 0);
         putRecord(RegistryRoot::CurrentUser, "u", "1.3.0", 1);
       },
       Record{"u", "1.3.0", "/opt/solvane", true, true}},
      {"user key with empty id: machine record",
       [] {
         putRecord(RegistryRoot::CurrentUser, "", "9.9.9", 1);
         putRecord(RegistryRoot::LocalMachine, "m", "1.2.0", 1);
       },
       Record{"m", "1.2.0", "/opt/solvane", true, false}},
      {"user key with empty id, no machine record",
       [] { putRecord(RegistryRoot::CurrentUser, "", "9.9.9", 1); }, Record{}},
      {"user key without values", [] { (void)keyIn(RegistryRoot::CurrentUser); }, Record{}},
      {"missing version", [] { ASSERT_TRUE(keyIn(RegistryRoot::CurrentUser).SetString("InstallId", kId)); },
       Record{kId, "", "", false, true}},
      {"id of the wrong type",
       [] {
         ASSERT_TRUE(keyIn(RegistryRoot::CurrentUser).SetDWord("InstallId", 5));
         putRecord(RegistryRoot::LocalMachine, "m", "1.2.0", 0);
       },
       Record{"m", "1.2.0", "/opt/solvane", false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the registry for this round only; without it, a user record from an earlier case
    // would hide the machine record of a later one.
    solvane::testing::Sandbox fresh;
    c.setup();
    EXPECT_EQ(Read(), c.want);
  }
}

TEST_F(InstallRecord, PingSentIsTrueOnlyForTheNumberOne) {
  struct Case {
    const char* name;
    std::function<void(RegistryKey&)> set;
    bool want;
  };
  // The value's size does not matter but its type does, so the text "1" is false. 2^32+1 has 1 in
  // its low 32 bits and would pass as true if it were cut to a DWORD before the comparison.
  const Case cases[] = {
      {"dword 1", [](RegistryKey& k) { ASSERT_TRUE(k.SetDWord("PingSent", 1)); }, true},
      {"qword 1", [](RegistryKey& k) { ASSERT_TRUE(k.SetQWord("PingSent", 1)); }, true},
      {"dword 0", [](RegistryKey& k) { ASSERT_TRUE(k.SetDWord("PingSent", 0)); }, false},
      {"dword 2", [](RegistryKey& k) { ASSERT_TRUE(k.SetDWord("PingSent", 2)); }, false},
      {"qword 2^32+1", [](RegistryKey& k) { ASSERT_TRUE(k.SetQWord("PingSent", (uint64_t{1} << 32) + 1)); },
       false},
      {"text 1", [](RegistryKey& k) { ASSERT_TRUE(k.SetString("PingSent", "1")); }, false},
      {"missing", [](RegistryKey&) {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    solvane::testing::Sandbox fresh;
    auto key = keyIn(RegistryRoot::CurrentUser);
    ASSERT_TRUE(key.SetString("InstallId", kId));
    ASSERT_TRUE(key.SetString("Version", "1.3.0"));
    c.set(key);
    const Record r = Read();
    EXPECT_EQ(r.PingSent, c.want);
    EXPECT_EQ(r.Version, "1.3.0");  // the other values are unaffected
  }
}

TEST_F(InstallRecord, WriteStoresTypedValuesUnderTheUserRootOnly) {
  Record r{kId, "1.3.0", "/opt/Solvane Downloader", false, false};
  ASSERT_TRUE(Write(r));
  auto key = RegistryKey::Open(RegistryRoot::CurrentUser, kKey).value();
  EXPECT_EQ(key.GetString("InstallId").value(), kId);
  EXPECT_EQ(key.GetString("Version").value(), "1.3.0");
  EXPECT_EQ(key.GetString("InstallDir").value(), "/opt/Solvane Downloader");
  // Get is used instead of a typed getter because the stored type itself is being checked.
  const auto ping = key.Get("PingSent").value();
  EXPECT_EQ(ping.type, RegistryType::DWord);  // 0 is written, not left out
  EXPECT_EQ(ping.number, 0u);
  EXPECT_FALSE(key.Get("PerUser"));
  // The machine registry must not even be created, which shows that Write did not touch that root.
  EXPECT_FALSE(std::filesystem::exists(sandbox().machineRegistry()));

  r.PingSent = true;
  r.PerUser = true;  // never stored; Read reports where it found the record
  ASSERT_TRUE(Write(r));
  EXPECT_EQ(Read(), r);
}

TEST_F(InstallRecord, WriteRefusesNulAndKeepsWhatWasSetBefore) {
  // A complete earlier record, so that the values left alone by the failing write can be
  // recognised.
  ASSERT_TRUE(Write(Record{kId, "1.0.0", "/old", true, false}));
  // The length 8 counts "/bad", the NUL and "dir"; without it the string would end at "/bad" and
  // the write would succeed. Write sets the id, version, folder and ping in that order, stops at
  // the first failure and does not undo what it has set, leaving a mix of both records.
  const Status st = Write(Record{"newid", "1.3.0", std::string("/bad\0dir", 8), false, false});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("NUL"), std::string::npos);
  const Record r = Read();
  EXPECT_EQ(r.InstallID, "newid");  // set before the failure
  EXPECT_EQ(r.Version, "1.3.0");
  EXPECT_EQ(r.InstallDir, "/old");
  EXPECT_TRUE(r.PingSent);  // not reached
}

TEST_F(InstallRecord, WriteFailsWhenTheKeyCannotBeCreated) {
  // A plain file in place of the user registry keeps the key from being created. Write reports
  // this as a failure, while Read treats it as no record at all.
  solvane::testing::Sandbox::WriteFile(sandbox().userRegistry(), "a file in the way");
  EXPECT_FALSE(Write(Record{kId, "1.3.0", "/opt", true, false}));
  EXPECT_EQ(Read(), Record{});
}

}  // namespace
}  // namespace solvane::install
