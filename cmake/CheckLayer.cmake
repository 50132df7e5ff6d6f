# Compiles a one-line source that includes HEADER with the include path and definitions
# of one library, and checks the outcome:
#   EXPECT=allowed  it must compile;
#   EXPECT=refused  it must fail, and fail because HEADER is not on that library's
#                   path: any other error would prove nothing about the layers.
# Run by CTest as: cmake -DCXX=... -DINCLUDES=a|b -DDEFINES=x|y -DHEADER=engine/lm9831.h
#                        -DEXPECT=refused -DPROBE=<file to write> -P CheckLayer.cmake
foreach(arg CXX HEADER EXPECT PROBE)
  if(NOT DEFINED ${arg})
    message(FATAL_ERROR "CheckLayer: ${arg} not given")
  endif()
endforeach()

string(REPLACE "|" ";" includes "${INCLUDES}")
string(REPLACE "|" ";" defines "${DEFINES}")
set(flags)
foreach(dir IN LISTS includes)
  if(dir)
    list(APPEND flags "-I${dir}")
  endif()
endforeach()
foreach(def IN LISTS defines)
  if(def)
    list(APPEND flags "-D${def}")
  endif()
endforeach()

file(WRITE ${PROBE} "#include \"${HEADER}\"\n")
execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only ${flags} ${PROBE}
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)

if(EXPECT STREQUAL "allowed")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${HEADER} should compile here but does not:\n${out}")
  endif()
elseif(EXPECT STREQUAL "refused")
  if(result EQUAL 0)
    message(FATAL_ERROR "${HEADER} compiles here, but this library may not use its layer")
  endif()
  # gcc: "engine/x.h: No such file or directory"; clang: "'engine/x.h' file not found".
  string(REGEX MATCH "${HEADER}'?:? (No such file or directory|file not found)" missing "${out}")
  if(NOT missing)
    message(FATAL_ERROR "${HEADER} failed for another reason than the layers:\n${out}")
  endif()
else()
  message(FATAL_ERROR "CheckLayer: EXPECT must be allowed or refused, not ${EXPECT}")
endif()
