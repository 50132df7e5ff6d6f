# Compiler flags shared by every target of the project.
add_compile_options(-Wall -Wextra)

if(LUMIKIT_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(LUMIKIT_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "LUMIKIT_FUZZ needs clang (configure with CXX=clang++)")
  endif()
  # Coverage instrumentation everywhere, so the fuzzers see into the library code.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
