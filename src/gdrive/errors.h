// Drive failures: a kind callers branch on, the HTTP status that showed it and
// a finished sentence for the user; plus the three-attempt retry loop.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"

namespace solvane::gdrive {

// What went wrong. The numbers are stable; anything outside 1-7 reads as
// ErrNetwork.
enum ErrKind : int {
  ErrNetwork = 0,
  ErrQuotaExceeded = 1,
  ErrNotFound = 2,
  ErrNotShared = 3,
  ErrNotDownloadable = 4,
  ErrBadAPIKey = 5,
  ErrResumeRefused = 6,
  ErrDrivePageChanged = 7,
};

// The kind's fixed code ("network", "quota_exceeded", ...).
std::string_view String(ErrKind k);

// A Drive failure, carried as a detail in the ordinary error chain: its
// message is Msg alone, and KindOf finds it through any wrapping.
struct DriveError : ErrorDetail {
  DriveError(ErrKind kind, int status, std::string msg) : Kind(kind), Status(status), Msg(std::move(msg)) {}
  ErrKind Kind;
  int Status;  // 0 when no response status applies
  std::string Msg;
};

// The sentence of a key Google doesn't know (ErrBadAPIKey); the settings'
// own key check says it differently, since it is where the key is set.
inline constexpr std::string_view kKeyInvalidMsg = "Your API key isn't valid. Check it in Settings.";

// Builds a Drive error; every Drive error of the package is made here.
Error newErr(ErrKind kind, int status, std::string msg);
template <class... Args>
Error newErr(ErrKind kind, int status, fmt::format_string<Args...> format, Args&&... args) {
  return newErr(kind, status, fmt::format(format, std::forward<Args>(args)...));
}

// The file on the server is another version than the one being fetched (a
// range answered for a changed file).
inline constexpr ErrorTag errVersionChanged{"the file changed on Google Drive"};

Error errNotShared(int status);
Error errNotFound(int status);
Error errQuotaExceeded(int status);

// The kind of the nearest Drive error in the chain; ErrNetwork for any other
// error and for no error at all.
ErrKind KindOf(const Error& e);
ErrKind KindOf(const Error* e);

// Whether another attempt may help: not for cancellation (an expired deadline
// is no cancellation), yes for network failures, unreadable pages and every
// error that is not a Drive error.
bool Retryable(const Error& e);
bool Retryable(const Error* e);

// The error for an unsuccessful HTTP status.
Error statusErr(int status);
// The error for an unsuccessful Drive API answer, from its status and the part
// of its JSON error body that was read.
Error apiErr(int status, std::string_view body);

// The pause before attempt n (1 or 2) is n*n*unit: 1.5 s and 6 s by default.
struct RetryTiming {
  Clock::duration unit = std::chrono::milliseconds(1500);
};

// Runs op(ctx) up to three times while its error is Retryable. The pauses
// yield to ctx: if it ends during one, its error is returned at once. op must
// return a Result<T> or a Status.
template <class Op>
auto withRetry(const Context& ctx, Op&& op, RetryTiming timing = {})
    -> std::invoke_result_t<Op&, const Context&> {
  using R = std::invoke_result_t<Op&, const Context&>;
  for (int n = 0;; ++n) {
    if (n > 0) {
      if (auto slept = ctx.Sleep(n * n * timing.unit); !slept) return R(Fail(slept.error()));
    }
    R r = op(ctx);
    if (r || !Retryable(r.error()) || ctx.Done() || n == 2) return r;
  }
}

}  // namespace solvane::gdrive
