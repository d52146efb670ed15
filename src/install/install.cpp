/*
 * Loads the install record from the registry and saves it; saving goes to the current user's root,
 * so a saved record with an ID hides a machine-wide one from later loads.
 */
#include "install/install.h"

namespace solvane::install {

using platform::RegistryKey;
using platform::RegistryRoot;

std::pair<Record, bool> read(RegistryRoot root) {
  Record r;
  auto key = RegistryKey::Open(root, kKey);
  if (!key) return {r, false};
  r.InstallID = key->GetString("InstallId").value_or("");
  r.Version = key->GetString("Version").value_or("");
  r.InstallDir = key->GetString("InstallDir").value_or("");
  r.PingSent = key->GetInteger("PingSent").value_or(0) == 1;
  const bool found = !r.InstallID.empty();
  return {r, found};
}

Record Read() {
  // A user key with a Version but no InstallId is passed over whole, so values from the two roots
  // never mix.
  if (auto [r, found] = read(RegistryRoot::CurrentUser); found) {
    r.PerUser = true;
    return r;
  }
  if (auto [r, found] = read(RegistryRoot::LocalMachine); found) {
    r.PerUser = false;
    return r;
  }
  return Record{};
}

Status Write(const Record& record) {
  auto key = RegistryKey::Create(RegistryRoot::CurrentUser, kKey);
  if (!key) return Fail(key.error());
  SOLVANE_TRY(key->SetString("InstallId", record.InstallID));
  SOLVANE_TRY(key->SetString("Version", record.Version));
  SOLVANE_TRY(key->SetString("InstallDir", record.InstallDir));
  // Comes last, so a 1 is stored only after all three strings were written.
  return key->SetDWord("PingSent", record.PingSent ? 1 : 0);
}

}  // namespace solvane::install
