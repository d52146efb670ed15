# Checks of the build configuration of the service connection. Every value is
# optional (empty means "not configured"), but one that is given must have its
# form, so that a typo fails the configure step instead of shipping a program
# that can never reach its service or accept an update. The checks also keep
# every value free of quotes, backslashes and line breaks: the values are
# pasted into a C++ header as string literals.
#
# Works in a project and in script mode (see SolvaneBuildConfigTest.cmake).

function(solvane_check_build_config)
  set(optional "Leave it empty for a build without it.")

  foreach(name SOLVANE_SERVICE_URL SOLVANE_RELAY_URL)
    set(value "${${name}}")
    # https, a host name, an optional port, then an optional path and query
    # of URL characters (no quotes, backslashes, spaces or controls).
    if(NOT value STREQUAL "" AND NOT value MATCHES
       "^https://[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]+)?(/[-A-Za-z0-9._~:/?#@!$&'()*+,;=%]*)?$")
      message(FATAL_ERROR "${name} must be an https address such as https://example.com/path, "
                          "not \"${value}\". ${optional}")
    endif()
  endforeach()

  # Secrets: their values are never printed.
  foreach(name SOLVANE_SERVICE_KEY SOLVANE_RELAY_TOKEN)
    set(value "${${name}}")
    string(LENGTH "${value}" length)
    if(NOT length EQUAL 0 AND (NOT length EQUAL 48 OR NOT value MATCHES "^[0-9a-f]+$"))
      message(FATAL_ERROR "${name} must be 48 lower-case hexadecimal characters; the value given has "
                          "${length} characters or others than 0-9 and a-f. ${optional}")
    endif()
  endforeach()

  # Standard base64 of 32 bytes: 43 characters, the last of them carrying
  # only four bits (so one of every fourth letter), then one "=". Whether
  # it is a point of the curve is solvane_check_update_key_point's part.
  set(value "${SOLVANE_UPDATE_PUBKEY}")
  string(LENGTH "${value}" length)
  if(NOT length EQUAL 0 AND (NOT length EQUAL 44 OR NOT value MATCHES "^[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$"))
    message(FATAL_ERROR "SOLVANE_UPDATE_PUBKEY must be an Ed25519 public key written as standard base64 "
                        "of its 32 bytes (44 characters ending in \"=\"), not \"${value}\". ${optional}")
  endif()

  # Not optional, and pasted into the header like the others.
  if(NOT SOLVANE_TERMS_VERSION MATCHES "^[A-Za-z0-9._-]+$")
    message(FATAL_ERROR "SOLVANE_TERMS_VERSION must be a version text of letters, digits, \".\", \"_\" "
                        "and \"-\", not \"${SOLVANE_TERMS_VERSION}\".")
  endif()
endfunction()

# The update key must also be a valid Ed25519 public key (a point of the
# curve, not of small order), or every offer would fail its signature check.
# Checked by a tiny program built against libsodium (SODIUM found first);
# skipped when cross-compiling, where it can't run.
function(solvane_check_update_key_point)
  if(SOLVANE_UPDATE_PUBKEY STREQUAL "" OR CMAKE_CROSSCOMPILING)
    return()
  endif()
  set(dir ${CMAKE_BINARY_DIR}/CMakeFiles/solvane-update-key)
  # The key has passed the base64 checks: it holds no quote or backslash.
  file(WRITE ${dir}/check.c [=[
#include <sodium.h>
#include <string.h>
static const char key[] = "@SOLVANE_UPDATE_PUBKEY@";
int main(void) {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  size_t len = 0;
  if (sodium_init() < 0) return 2;
  if (sodium_base642bin(pk, sizeof pk, key, strlen(key), NULL, &len, NULL, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != sizeof pk)
    return 3;
  return crypto_core_ed25519_is_valid_point(pk) ? 0 : 1;
}
]=])
  configure_file(${dir}/check.c ${dir}/check_key.c @ONLY)
  try_run(SOLVANE_UPDATE_KEY_CHECK_RUN SOLVANE_UPDATE_KEY_CHECK_BUILT ${dir}/build ${dir}/check_key.c
          LINK_LIBRARIES PkgConfig::SODIUM
          COMPILE_OUTPUT_VARIABLE compile_output)
  if(NOT SOLVANE_UPDATE_KEY_CHECK_BUILT)
    message(WARNING "The update key's point check couldn't be built, so only its form was checked:\n"
                    "${compile_output}")
  elseif(NOT SOLVANE_UPDATE_KEY_CHECK_RUN EQUAL 0)
    message(FATAL_ERROR "SOLVANE_UPDATE_PUBKEY is not a valid Ed25519 public key (its 32 bytes are not a "
                        "point of the curve), so it could never accept a signed update: \"${SOLVANE_UPDATE_PUBKEY}\". "
                        "Leave it empty for a build without it.")
  endif()
endfunction()
