/*
 * Handles the open-file limit through the Linux resource calls and error codes.
 */
#include <sys/resource.h>

#include <cerrno>

#include "base/descriptors.h"
#include "base/files.h"

namespace solvane {

void RaiseOpenFileLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

bool IsTooManyOpen(const Error& err) {
  const auto* se = err.As<SysError>();
  // EMFILE means this process reached its limit, ENFILE that the whole system did.
  return se != nullptr && (se->code == EMFILE || se->code == ENFILE);
}

}  // namespace solvane
