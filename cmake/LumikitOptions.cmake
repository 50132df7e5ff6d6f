# Compiler flags shared by every target of the project.
add_compile_options(-Wall -Wextra)

if(LUMIKIT_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(LUMIKIT_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(LUMIKIT_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "LUMIKIT_FUZZ needs clang (configure with CXX=clang++)")
  endif()
  # Coverage instrumentation everywhere, so the fuzzers see into the library code.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(LUMIKIT_COVERAGE)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    message(FATAL_ERROR "LUMIKIT_COVERAGE needs gcc, whose gcov data gcovr reads")
  endif()
  # The counters are updated atomically: several test threads scan at once.
  add_compile_options(--coverage -fprofile-update=atomic)
  add_link_options(--coverage)
endif()
