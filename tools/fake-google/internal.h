// Shared pieces of the fake's handlers; not part of its public surface.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "fake-google/fake_google.h"
#include "fake-google/scenario.h"

namespace solvane::fakegoogle {

// Fault bookkeeping for one item (or the whole server).
struct FaultState {
  int failUsed = 0;
  int dropUsed = 0;
  int stallUsed = 0;
  int ignoreRangeUsed = 0;
  int dropRangedUsed = 0;
  int downloads = 0;               // download requests of the item (for changeAfter)
  std::deque<std::string> tokens;  // confirmation uuids and codes handed out
};

// One request being answered.
struct Call {
  const httplib::Request& req;
  httplib::Response& res;
  std::shared_ptr<const Scenario> sc;
  std::string host;
  std::string kind;
  std::string itemId;  // the item the request is about, when known
};

struct FakeGoogle::Impl {
  mutable std::mutex mu;
  std::shared_ptr<const Scenario> scenario;
  std::map<std::string, int64_t> counts;
  std::deque<RequestRecord> log;
  size_t logLimit = 200000;
  std::unordered_map<std::string, FaultState> itemState;
  FaultState serverState;
  std::unordered_map<std::string, std::string> md5Cache;
  std::unordered_map<std::string, int> serving;  // download bodies being sent, by item
  Gauge api;
  Gauge bodies;  // download bodies being sent, all items together
  Gauge web;
  std::atomic<int64_t> connections{0};
  std::atomic<int64_t> bytes{0};
  std::atomic<uint64_t> tokenCounter{0};

  // Stalled bodies wait here until their time is up or the server stops.
  std::mutex stallMu;
  std::condition_variable stallCv;
  bool releasing = false;

  // The HTTPS server of Start().
  struct Running;
  std::unique_ptr<Running> running;

  void Handle(const httplib::Request& req, httplib::Response& res);
  // Sleeps for ms unless the server is stopping; false when woken by stopping.
  bool Pause(int ms);
  bool Stopping();

  // Returns true and counts one use when the fault still has uses left (limit -1: always).
  bool TakeUse(const std::string& id, int FaultState::*field, int limit);
  std::string IssueToken(const std::string& id, bool shortCode);
  bool TokenValid(const std::string& id, const std::string& token);
  std::string Md5Of(const Item& item);
  // Another version of the item once its changeAfter download requests
  // were served, else nullopt. A download request counts itself.
  std::optional<Item> Changed(const Item& item, bool download);
  Item Current(const Item& item, bool download) {
    auto changed = Changed(item, download);
    return changed ? std::move(*changed) : item;
  }
  FaultState& StateLocked(const std::string& id) { return id.empty() ? serverState : itemState[id]; }
};

// An item's faults with the server's added: switches either one sets, and
// the server's byte positions where the item has none.
Faults EffectiveFaults(const Scenario& sc, const Item& item);

// Request kinds and the groups tests can ask for.
bool KindInGroup(std::string_view kind, std::string_view group);

// The API host.
void HandleApi(FakeGoogle::Impl& fx, Call& c);
// Drive web, Docs web, user-content and sign-in hosts.
void HandleWeb(FakeGoogle::Impl& fx, Call& c);
// Classify a request for counting and fault matching: set c.kind and c.itemId.
void ClassifyApi(Call& c);
void ClassifyWeb(Call& c);
// Answer a failure injected by a "fail" fault, in the API's or the web's form.
void ApiFailure(Call& c, int status);
void WebFailure(Call& c, int status);

// Answers with a byte source, honouring Range and the item's byte faults.
using Filler = std::function<void(int64_t offset, char* out, size_t n)>;
struct Body {
  int64_t size = 0;
  Filler fill;
  std::string contentType;
  std::string disposition;  // Content-Disposition, or empty
  bool ranges = true;       // whether Range is honoured at all
};
void ServeBody(FakeGoogle::Impl& fx, Call& c, const Item& item, Body body);

// Text helpers.
std::string HtmlEscape(std::string_view s);
std::string UrlEncode(std::string_view s);  // a query component
std::string JsEscape(std::string_view s);   // body of a single-quoted JS string
std::string QueryParam(const httplib::Request& req, const std::string& key);
std::string DispositionFor(std::string_view filename);
std::string SignInUrl(const Call& c);

// Pages.
std::string NotFoundPage();
std::string ErrorStatusPage(int status);
std::string SignInPage();
std::string ViewPage(const Item& item, bool noTitle);
std::string EditorPage(const Item& item, bool noTitle);
std::string EmbeddedFolderView(const Scenario& sc, const Item& folder, bool noTitle, bool split);
std::string FolderPage(const Scenario& sc, const Item& folder);
std::string ConsentInterstitial(const std::string& continueUrl);
std::string ConfirmFormPage(const Item& item, const std::string& confirm, const std::string& uuid);
std::string LegacyConfirmPage(const Item& item, const std::string& code);
std::string DownloadUrlPage(const Item& item, const std::string& uuid);
std::string UcErrorPage(std::string_view caption, std::string_view subcaption);
std::string QuotaPage();
// Canonical web address of an item (view page, folder page or editor).
std::string WebUrlOf(const Item& item);

}  // namespace solvane::fakegoogle
