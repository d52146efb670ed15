# Test of the build configuration checks, run by CTest in script mode:
#   cmake -DSOURCE_DIR=<repo> -DWORK_DIR=<scratch folder> [-DGENERATOR=<name>] -P SolvaneBuildConfigTest.cmake
# Each case runs the checks in a child cmake with the values given and
# compares the outcome; two cases configure the whole project to show that
# the checks run before anything is generated, the update key's point check
# among them.

if(DEFINED SOLVANE_CHECK_ONLY)
  include(${CMAKE_CURRENT_LIST_DIR}/SolvaneBuildConfig.cmake)
  if(NOT DEFINED SOLVANE_TERMS_VERSION)
    set(SOLVANE_TERMS_VERSION "2026-10-28")
  endif()
  solvane_check_build_config()
  return()
endif()

set(hex48 "0123456789abcdef0123456789abcdef0123456789abcdef")
set(key "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=")
set(failures 0)

# expect(ok|refused NEEDLE -DNAME=VALUE...): NEEDLE must appear in the
# message of a refusal.
function(expect outcome needle)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOLVANE_CHECK_ONLY=1 ${ARGN} -P ${CMAKE_CURRENT_LIST_FILE}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(what "${ARGN}")
  if(outcome STREQUAL "ok" AND NOT rc EQUAL 0)
    message(SEND_ERROR "accepted values were refused (${what}):\n${err}")
  elseif(outcome STREQUAL "refused")
    if(rc EQUAL 0)
      message(SEND_ERROR "bad values were accepted (${what})")
    elseif(NOT err MATCHES "${needle}")
      message(SEND_ERROR "refusal of (${what}) doesn't name ${needle}:\n${err}")
    endif()
  endif()
endfunction()

# Nothing configured, and every value in its form.
expect(ok "")
expect(ok "" -DSOLVANE_SERVICE_URL=https://service.example.com -DSOLVANE_SERVICE_KEY=${hex48}
       -DSOLVANE_RELAY_URL=https://relay.example.com:8443/v1/send?x=1 -DSOLVANE_RELAY_TOKEN=${hex48}
       -DSOLVANE_UPDATE_PUBKEY=${key})

# Addresses.
foreach(url "http://service.example.com" "service.example.com" "https://" "https:///path"
            "https://exa mple.com" "https://example.com/a\"b" "https://example.com/a\\b"
            "https://example.com/\nx" "ftp://example.com" "HTTPS://example.com")
  expect(refused "SOLVANE_SERVICE_URL must be an https address" "-DSOLVANE_SERVICE_URL=${url}")
  expect(refused "SOLVANE_RELAY_URL must be an https address" "-DSOLVANE_RELAY_URL=${url}")
endforeach()

# Keys and tokens: 48 lower-case hex digits; the value is never echoed.
foreach(secret "${hex48}0" "0123456789abcdef0123456789abcdef0123456789abcde"
               "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"
               "0123456789abcdef0123456789abcdef0123456789abcdeg"
               "0123456789abcdef0123456789abcdef0123456789abcd\"e")
  expect(refused "SOLVANE_SERVICE_KEY must be 48" "-DSOLVANE_SERVICE_KEY=${secret}")
  expect(refused "SOLVANE_RELAY_TOKEN must be 48" "-DSOLVANE_RELAY_TOKEN=${secret}")
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -DSOLVANE_CHECK_ONLY=1 -DSOLVANE_RELAY_TOKEN=${hex48}XYZ
                        -P ${CMAKE_CURRENT_LIST_FILE}
                ERROR_VARIABLE err)
if(err MATCHES "${hex48}")
  message(SEND_ERROR "a refused token was printed:\n${err}")
endif()

# The update key: base64 of exactly 32 bytes.
foreach(bad "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo"           # no padding
            "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHUR=="          # 31 bytes
            "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURoA"          # 33 bytes
            "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURp="          # bits past the end
            "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo="          # URL alphabet
            "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
            "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHU\"o=")
  expect(refused "SOLVANE_UPDATE_PUBKEY must be an Ed25519 public key" "-DSOLVANE_UPDATE_PUBKEY=${bad}")
endforeach()

expect(refused "SOLVANE_TERMS_VERSION must be" "-DSOLVANE_TERMS_VERSION=2026\"10")
expect(refused "SOLVANE_TERMS_VERSION must be" "-DSOLVANE_TERMS_VERSION=")

# The project refuses at configure time, before generating anything: a value
# of the wrong form, and an update key of the right form that is not a point
# of the curve (32 bytes 0xff: not even a canonical coordinate).
if(DEFINED SOURCE_DIR AND DEFINED WORK_DIR)
  foreach(case "SOLVANE_RELAY_URL=http://relay.example.com|SOLVANE_RELAY_URL must be an https address"
               "SOLVANE_UPDATE_PUBKEY=//////////////////////////////////////////8=|not a valid Ed25519 public key")
    string(REPLACE "|" ";" parts "${case}")
    list(GET parts 0 setting)
    list(GET parts 1 needle)
    file(REMOVE_RECURSE ${WORK_DIR})
    set(generator)
    if(DEFINED GENERATOR)
      set(generator -G ${GENERATOR})
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} ${generator} -DSOLVANE_TESTS=OFF
                            -DSOLVANE_BENCH=OFF -D${setting}
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    if(rc EQUAL 0 OR NOT err MATCHES "${needle}")
      message(SEND_ERROR "configuring the project with ${setting} didn't fail as it should:\n${err}")
    endif()
    if(EXISTS ${WORK_DIR}/generated/cloud/build_config.h)
      message(SEND_ERROR "the header was generated from refused values (${setting})")
    endif()
  endforeach()
  file(REMOVE_RECURSE ${WORK_DIR})
endif()
