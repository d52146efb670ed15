/*
 * Pins down how failures are classified and which of them are tried again. statusErr and apiErr
 * turn an HTTP status or an API error body into a kind, a message and a kept status; KindOf and
 * Retryable then read that kind even through added context. The withRetry tests run small
 * operations that count their calls, and check when it repeats, how long it pauses and which error
 * comes back. Several pass a short RetryTiming to keep the pauses down to milliseconds.
 */
#include "gdrive/errors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace solvane::gdrive {
namespace {

using namespace std::chrono_literals;

// The numbers are written out, so reordering the enum makes this fail. Values outside 0 to 7, here
// 8, 9 and -1, must fall back to "network", the code of 0.
TEST(ErrKind, Codes) {
  const std::pair<int, const char*> cases[] = {
      {0, "network"},          {1, "quota_exceeded"}, {2, "not_found"},      {3, "not_shared"},
      {4, "not_downloadable"}, {5, "bad_api_key"},    {6, "resume_refused"}, {7, "drive_page_changed"},
      {8, "network"},          {9, "network"},        {-1, "network"},
  };
  for (const auto& [value, code] : cases) EXPECT_EQ(String(static_cast<ErrKind>(value)), code) << value;
}

// A null error and one without a DriveError inside both count as ErrNetwork, so callers get a kind
// without checking first.
TEST(KindOf, FindsDriveErrorThroughWrapping) {
  EXPECT_EQ(KindOf(nullptr), ErrNetwork);
  EXPECT_EQ(KindOf(Error("connection reset")), ErrNetwork);
  // Each Wrap puts its text in front, so the last one added, "scan", comes first in the message.
  Error wrapped = errNotFound(404).Wrap("list folder").Wrap("scan");
  EXPECT_EQ(KindOf(wrapped), ErrNotFound);
  EXPECT_EQ(wrapped.message(),
            "scan: list folder: Not found. It may have been deleted, or the link is wrong.");
  // The inner error stays reachable with its status, so adding context loses neither.
  const auto* d = wrapped.As<DriveError>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Status, 404);
}

// A cancellation is final even when wrapped, while an expired deadline may be tried again.
TEST(Retryable, ByKindAndCancellation) {
  EXPECT_FALSE(Retryable(nullptr));
  EXPECT_FALSE(Retryable(Error(kCanceled)));
  EXPECT_FALSE(Retryable(Error(kCanceled).Wrap("GET https://drive.google.com/")));
  EXPECT_TRUE(Retryable(Error(kDeadlineExceeded)));
  EXPECT_TRUE(Retryable(Error("dial tcp: connection refused")));
  EXPECT_TRUE(Retryable(newErr(ErrNetwork, 503, "x")));
  EXPECT_TRUE(Retryable(newErr(ErrDrivePageChanged, 0, "x").Wrap("folder")));
  // 1 to 6 run from quota_exceeded to resume_refused in the Codes table. The kinds on either side,
  // 0 and 7, are the retryable ones checked above.
  for (int k = 1; k <= 6; ++k) EXPECT_FALSE(Retryable(newErr(static_cast<ErrKind>(k), 0, "x"))) << k;
}

// 302 and 400 have no message of their own and share the "unexpected answer" text, yet each keeps
// its own status in the error.
TEST(StatusErr, Table) {
  struct Case {
    int status;
    ErrKind kind;
    int wantStatus;
    const char* msg;
  };
  const Case cases[] = {
      {401, ErrNotShared, 401, "Not shared publicly. Set sharing to \"Anyone with the link\"."},
      {403, ErrNotShared, 403, "Not shared publicly. Set sharing to \"Anyone with the link\"."},
      {404, ErrNotFound, 404, "Not found. It may have been deleted, or the link is wrong."},
      {416, ErrResumeRefused, 416, "Couldn't continue the earlier download"},
      {429, ErrNetwork, 429, "Google Drive is busy right now"},
      {400, ErrNetwork, 400, "Google Drive sent an unexpected answer"},
      {302, ErrNetwork, 302, "Google Drive sent an unexpected answer"},
      {500, ErrNetwork, 500, "Google Drive had a temporary problem"},
      {503, ErrNetwork, 503, "Google Drive had a temporary problem"},
  };
  for (const auto& c : cases) {
    Error e = statusErr(c.status);
    EXPECT_EQ(KindOf(e), c.kind) << c.status;
    EXPECT_EQ(e.As<DriveError>()->Status, c.wantStatus);
    EXPECT_EQ(e.message(), c.msg);
  }
}

// A recognised reason in the body outweighs the HTTP status: 400 with "notFound" gives
// ErrNotFound, although statusErr(400) gives ErrNetwork. When no reason is recognised or the body
// isn't JSON, the expected results match the status table, as for 403 with "forbidden".
TEST(ApiErr, Table) {
  struct Case {
    int status;
    std::string body;
    ErrKind kind;
    std::string msg;
  };
  const std::string busy = "Google Drive is busy right now";
  const std::string badKey = "Your API key isn't valid. Check it in Settings.";
  const std::string quota =
      "Google's download limit for this file was reached (too many downloads in 24 h). Try again later.";
  // The second case lists a rate limit before a used-up quota and expects the quota to win.
  // Otherwise a refusal that calls for a long wait would be treated as a brief busy spell and
  // retried.
  const Case cases[] = {
      {403, R"({"error":{"code":403,"errors":[{"reason":"userRateLimitExceeded"}]}})", ErrNetwork, busy},
      {403, R"({"error":{"errors":[{"reason":"rateLimitExceeded"},{"reason":"downloadQuotaExceeded"}]}})",
       ErrQuotaExceeded, quota},
      {403, R"({"error":{"status":"PERMISSION_DENIED","details":[{"reason":"SERVICE_DISABLED"}]}})",
       ErrBadAPIKey,
       "The Google Drive API is turned off for your API key's project. Turn it on in Google Cloud Console "
       "\u2192 APIs & Services \u2192 Library \u2192 Google Drive API."},
      {400,
       R"({"error":{"code":400,"message":"API key not valid. Please pass a valid API key.","status":"INVALID_ARGUMENT"}})",
       ErrBadAPIKey, badKey},
      {400, R"({"error":{"details":[{"reason":"API_KEY_INVALID"}]}})", ErrBadAPIKey, badKey},
      {403, R"({"error":{"details":[{"reason":"API_KEY_HTTP_REFERRER_BLOCKED"}]}})", ErrBadAPIKey,
       "Your API key is restricted and can't call the Drive API. Remove the restriction or allow \"Google "
       "Drive "
       "API\" for it."},
      {429, R"({"error":{}})", ErrNetwork, busy},
      {403, R"({"error":{"errors":[{"reason":"exportSizeLimitExceeded"}]}})", ErrNotDownloadable,
       "Too large for the API to convert"},
      {403, R"({"error":{"errors":[{"reason":"cannotDownloadAbusiveFile"}]}})", ErrNotShared,
       "Google flagged this file as possibly harmful"},
      {403, R"({"error":{"errors":[{"reason":"fileNotDownloadable"}]}})", ErrNotDownloadable,
       "Google doesn't allow downloading this file type"},
      {400, R"({"error":{"errors":[{"reason":"notFound"}]}})", ErrNotFound,
       "Not found. It may have been deleted, or the link is wrong."},
      // Phrases are case-sensitive and only read from the named members.
      {403, R"({"error":{"errors":[{"reason":"DOWNLOADQUOTAEXCEEDED"}],"message":"downloadQuotaExceeded"}})",
       ErrNotShared, "Not shared publicly. Set sharing to \"Anyone with the link\"."},
      // Members of the wrong type are skipped; the rest still counts.
      {403, R"({"error":{"code":"x","status":7,"errors":[3,{"reason":"keyInvalid"}]}})", ErrBadAPIKey,
       badKey},
      {404, "<html>not json</html>", ErrNotFound,
       "Not found. It may have been deleted, or the link is wrong."},
      {400, "<html>not json</html>", ErrNetwork, "Google Drive sent an unexpected answer"},
      {503, "", ErrNetwork, "Google Drive had a temporary problem"},
      {403, R"({"error":{"errors":[{"reason":"forbidden"}]}})", ErrNotShared,
       "Not shared publicly. Set sharing to \"Anyone with the link\"."},
  };
  for (const auto& c : cases) {
    // Many cases share a status, so the body is what identifies a failing one.
    SCOPED_TRACE(c.body);
    Error e = apiErr(c.status, c.body);
    EXPECT_EQ(KindOf(e), c.kind);
    EXPECT_EQ(e.message(), c.msg);
    // The status stays that of the answer even where the reason changed the kind: 400 with
    // "notFound" keeps 400, not 404.
    EXPECT_EQ(e.As<DriveError>()->Status, c.status);
  }
}

TEST(WithRetry, StopsOnSuccessOrFinalError) {
  const RetryTiming fast{1ms};
  int calls = 0;
  // Fails on calls 1 and 2 and returns 42 on call 3, the last attempt that withRetry makes. A
  // plain error counts as ErrNetwork and so qualifies for a repeat.
  auto flaky = [&](const Context&) -> Result<int> {
    if (++calls < 3) return Fail(Error("connection reset"));
    return 42;
  };
  auto r = withRetry(Context::Background(), flaky, fast);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 42);
  EXPECT_EQ(calls, 3);

  calls = 0;
  // ErrNotFound isn't retryable, so one call must be enough.
  auto notFound = [&](const Context&) -> Status {
    ++calls;
    return Fail(errNotFound(404));
  };
  EXPECT_EQ(KindOf(withRetry(Context::Background(), notFound, fast).error()), ErrNotFound);
  EXPECT_EQ(calls, 1);

  calls = 0;
  auto down = [&](const Context&) -> Status {
    ++calls;
    return Fail(statusErr(503));
  };
  auto last = withRetry(Context::Background(), down, fast);
  // With an error that stays retryable, withRetry gives up after three attempts and returns the
  // last error unchanged.
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(last.error().message(), "Google Drive had a temporary problem");
}

// The pause after attempt n is the base times n squared: 20 ms × 1 = 20 ms, then 20 ms × 4 = 80
// ms. Just the lower bounds are checked, since a busy machine may sleep longer.
TEST(WithRetry, PausesGrowAsNSquared) {
  std::vector<Clock::time_point> at;
  auto op = [&](const Context&) -> Status {
    at.push_back(Clock::now());
    return Fail(Error("timeout"));
  };
  (void)withRetry(Context::Background(), op, RetryTiming{20ms});
  ASSERT_EQ(at.size(), 3u);
  EXPECT_GE(at[1] - at[0], 20ms);
  EXPECT_GE(at[2] - at[1], 80ms);
}

TEST(WithRetry, CancelDuringPauseReturnsAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  auto op = [&](const Context&) -> Status {
    ++calls;
    return Fail(Error("connection refused"));
  };
  // The 50 ms delay lands inside the first pause, because the operation fails at once. The thread
  // holds its own copy of cancel, and jthread joins when it goes out of scope.
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  const auto start = Clock::now();
  auto r = withRetry(ctx, op);  // real pauses: 1.5 s, then 6 s
  // The first pause alone would take 1.5 s, so finishing within 1 s proves that it was cut short.
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(r);
  // Cancelled while pausing, withRetry reports the cancellation in place of the operation's
  // "connection refused".
  EXPECT_TRUE(r.error().Is(kCanceled));
}

// The error would be retryable by itself, so a single call shows that the ended context is what
// prevents the repeat. Unlike a cancel during the pause, the attempt's own error comes back.
TEST(WithRetry, CancelledAttemptIsNotRepeated) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  auto op = [&, c = cancel](const Context&) -> Status {
    ++calls;
    c();  // the token ends while the attempt runs; its own error is kept
    return Fail(Error("read: connection reset"));
  };
  auto r = withRetry(ctx, op, RetryTiming{1ms});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r.error().message(), "read: connection reset");
}

}  // namespace
}  // namespace solvane::gdrive
