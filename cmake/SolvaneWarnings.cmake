# Warnings and sanitizers shared by every target of the project.
add_library(solvane_options INTERFACE)
target_compile_options(solvane_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough -Wformat=2)
if(SOLVANE_WERROR)
  target_compile_options(solvane_options INTERFACE -Werror)
endif()
if(SOLVANE_SANITIZE)
  target_compile_options(solvane_options INTERFACE -fsanitize=${SOLVANE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(solvane_options INTERFACE -fsanitize=${SOLVANE_SANITIZE})
endif()
if(SOLVANE_FUZZ)
  # Coverage instrumentation for every project target; the fuzz binaries add the driver.
  target_compile_options(solvane_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined)
  target_link_options(solvane_options INTERFACE -fsanitize=address,undefined)
endif()
