// The installation identity, the install report, the support form, the
// outbox deliveries and the diagnostics report.
#include <fmt/format.h>
#include <re2/re2.h>

#include "app/app.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "install/install.h"

namespace solvane::app {

using namespace std::chrono_literals;

namespace {

// What a report of this run prepares under the lock and sends after it.
struct Report {
  std::string type;    // relay and usage event type
  std::string source;  // relay event source
  nlohmann::json props;
  std::string id;
};

#ifdef __linux__
constexpr const char* kOSLabel = "Linux";
#else
constexpr const char* kOSLabel = "Windows";
#endif

}  // namespace

bool ValidEmail(std::string_view email) {
  static const RE2 pattern(R"(^[^\s@]+@[^\s@]+\.[^\s@]{2,}$)");
  return RE2::FullMatch(email, pattern);
}

// The record left by an earlier run decides the type. Without an ID it is an install with a new
// ID; with the same version, a reinstall; otherwise an update. A record of 1.2.0 met by version
// 1.3.0 gives "update" with 1.2.0 as the previous version. The known ID is kept in the last two
// cases.
Status reportInstall(const Config& cfg) {
  const install::Record record = install::Read();
  std::string type;
  std::string id;
  std::string previous;
  if (record.InstallID.empty()) {
    type = "install";
    id = feedback::NewID();
  } else if (record.Version == cfg.version) {
    type = "reinstall";
    id = record.InstallID;
  } else {
    type = "update";
    id = record.InstallID;
    previous = record.Version;
  }
  feedback::Event relayEvent = feedback::NewEvent(type, id, cfg.version);
  relayEvent.Source = "installer";
  if (type == "update") relayEvent.PrevVersion = previous;

  // One limit of 15 s covers both the usage flush and the relay send, so a slow flush leaves less
  // time for the relay.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 15s);
  const std::string version = cfg.version;
  const std::string os = relayEvent.OS;
  auto client = cloud::Open(
      "",
      [id, version, os] {
        return cloud::Identity{id, version, os, "installer", true};
      },
      cfg.service);
  nlohmann::json props = {{"source", "installer"}};
  if (!previous.empty()) props["prevVersion"] = previous;
  client->Track(type, props);
  const Status flushed = client->Flush(ctx);
  const Status sent = feedback::Send(ctx, relayEvent, cfg.relay);
  cancel();

  // The relay's success counts only when the usage service isn't configured. Any other flush
  // failure leaves this false even if the relay took the event, and initIdentity then reports the
  // install from the application.
  const bool pingSent =
      flushed.has_value() || (flushed.error().Is(cloud::kNotConfigured) && sent.has_value());
  std::string installDir;
  if (cfg.executable) {
    if (auto exe = cfg.executable(); exe) installDir = exe->parent_path().string();
  }
  // Only a failed write is returned. A failed send shows up as PingSent being false in the record.
  return install::Write(install::Record{id, cfg.version, installDir, pingSent, false});
}

// Decides under mu_ whether this copy still has to be reported, then queues the report with the
// lock released, because the identity callback given to cloud_ takes mu_ itself.
void App::initIdentity() {
  // Once per run: a first run is never reported twice by one process, even
  // when its identity couldn't be saved.
  if (identityDone_.exchange(true)) return;
  const install::Record record = install::Read();
  std::optional<Report> report;
  {
    std::lock_guard lock(mu_);
    if (!record.InstallID.empty()) {
      settings_.InstallID = record.InstallID;
      // ReportedID stops a repeat on the next run: PingSent stays false in the install record,
      // since nothing here rewrites it.
      if (!record.PingSent && settings_.ReportedID != record.InstallID) {
        report = Report{"install", "app (installer was offline)", {{"source", "app"}}, record.InstallID};
        settings_.ReportedID = record.InstallID;
      }
    } else {
      // A portable copy has no install record, so its ID lives in the settings and is made only
      // when they hold none.
      if (settings_.InstallID.empty()) settings_.InstallID = feedback::NewID();
      if (settings_.ReportedID != settings_.InstallID) {
        report = Report{"first_run", "portable", {{"source", "portable"}}, settings_.InstallID};
        settings_.ReportedID = settings_.InstallID;
      }
    }
  }
  if (report) {
    feedback::Event e = feedback::NewEvent(report->type, report->id, cfg_.version);
    e.Source = report->source;
    // A copy without a relay would keep it in the outbox for ever.
    if (!cfg_.relay.url.empty()) outbox_->Add(std::move(e));
    track(report->type, report->props);
  }
  (void)persist();  // the identity holds in memory for the run even when this fails
  flushOutbox();
}

// Answers "sent", "queued" or "unavailable"; bad input comes back as an error whose sentence the
// page can show. The message goes out two ways, through the usage client and through the relay,
// and one success is enough for "sent".
Result<std::string> App::SendSupport(const SupportRequest& request) {
  // Splitting and joining also collapses inner spaces: "  Ann   Lee " becomes "Ann Lee".
  const std::string name = Join(Fields(request.Name), " ");
  const std::string email(TrimSpace(request.Email));
  const std::string message(TrimSpace(request.Message));
  if (RuneCount(name) < 2) return Fail("Please enter your name.");
  if (!ValidEmail(email)) return Fail("Please enter a valid email address so we can reply.");
  // Lengths are counted in characters rather than bytes, so accented or non-Latin text isn't cut
  // short by its encoding. Both 10 and 5,000 are accepted.
  const size_t length = RuneCount(message);
  if (length < 10) return Fail("Please describe your question in a few words (at least 10 characters).");
  if (length > 5000) return Fail("Your message is too long. Please keep it under 5,000 characters.");

  // A copy built without the maker's service and relay can never send it:
  // nothing is stored, and the page offers the text to copy instead.
  if (!canSendMessages()) return std::string("unavailable");

  feedback::Event e = feedback::NewEvent("support", GetSettings().InstallID, cfg_.version);
  e.Name = name;
  e.Email = email;
  e.Topic = request.Topic;
  e.Message = message;
  if (request.IncludeDetails) e.Details = diagnostics();

  // Both sends share these 25 s and run under life_, so cancelWork ends them early.
  auto [ctx, cancel] = WithTimeout(life_, 25s);
  nlohmann::json props = {{"name", name}, {"email", email}, {"topic", request.Topic}, {"message", message}};
  if (!e.Details.empty()) props["details"] = e.Details;
  track("support", props);
  const Status flushed = cloud_->Flush(ctx);
  if (!flushed && !flushed.error().Is(cloud::kNotConfigured)) diag_.add("support message", flushed.error());
  const Status sent = feedback::Send(ctx, e, cfg_.relay);
  // Only a relay that is configured and failed puts the message in the outbox. This happens even
  // when the flush above succeeded, so the answer can be "sent" while the relay's copy still
  // waits.
  if (!sent && !sent.error().Is(feedback::kRelayNotConfigured)) {
    diag_.add("support message by email", sent.error());
    outbox_->Add(e);
  }
  cancel();
  return std::string(flushed || sent ? "sent" : "queued");
}

// Returns at once; the sending runs on tasks_, which waitIdle and the destructor wait for.
void App::flushOutbox() {
  if (outbox_->Len() == 0) return;
  tasks_.Go(life_, [this](const Context& life) {
    auto [ctx, cancel] = WithTimeout(life, 120s);
    const Status st = outbox_->Flush(ctx);
    if (!st && !st.error().Is(feedback::kRelayNotConfigured)) diag_.add("sending messages", st.error());
  });
}

// The pause comes first, so the first retry is one full interval after the start; initIdentity has
// its own flush. The loop ends when Sleep returns false.
void App::retryOutbox(const Context& ctx) {
  while (ctx.Sleep(cfg_.outboxEvery)) flushOutbox();
}

void App::flushBeforeExit() { flushBeforeExit(Context::Background()); }

// Unlike flushOutbox this sends on the calling thread, because the process is about to end and a
// background task might not get its turn.
void App::flushBeforeExit(const Context& until) {
  if (outbox_->Len() == 0) return;
  auto [ctx, cancel] = WithTimeout(until, 5s);
  (void)outbox_->Flush(ctx);
}

std::string App::diagnostics() const {
  const settings::Settings s = GetSettings();
  const engine::Summary job = mgr_->summary();
  const bool installed = !install::Read().InstallID.empty();
  const auto& c = job.Files;
  std::string out;
  out += fmt::format("App: {} {} ({})\n", kAppName, cfg_.version, installed ? "installed" : "portable copy");
  out += fmt::format("{}: {}\n", kOSLabel, os_);
  out += fmt::format("Install ID: {}\n", s.InstallID);
  // Prints only true or false for whether a key is set; the key itself stays out of the report,
  // which can be sent with a support message.
  out += fmt::format("Google API key: {}\n", !s.APIKey.empty());
  out += fmt::format("Settings: {} at once, limit {}, docs as {}, re-download existing {}, retries {}\n",
                     s.Parallel,
                     s.SpeedLimitKB > 0 ? fmt::format("{} KB/s", s.SpeedLimitKB) : std::string("unlimited"),
                     s.DocsFormat, s.Overwrite, s.Retries);
  // Files being transferred count as waiting too: 2 active and 5 queued are shown as "7 waiting".
  out += fmt::format("Current job: {}, {} files ({} done, {} already saved, {} failed, {} waiting)\n",
                     engine::String(job.St), c.Total, c.Done, c.Skipped, c.Failed, c.Active + c.Queued);
  out += fmt::format("Messages waiting to send: {}\n", outbox_->Len());
  out += "\nRecent problems:\n";
  out += diag_.text();
  return out;
}

}  // namespace solvane::app
