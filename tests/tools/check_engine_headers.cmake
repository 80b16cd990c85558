# The installed engine's include tree, checked from outside (a ctest):
#  1. the header install over src/ puts exactly the public headers in a fresh
#     prefix, and each of them compiles alone against that prefix (no src/);
#  2. over a planted copy in which a public header includes a private one,
#     the header install fails and names the include.
# Arguments: -DQS_ENGINE_SRC=<src> -DOUT=<scratch dir> -DCXX=<compiler>
#            -DJSON_INCLUDE=<nlohmann/json's include dirs> -DQS_CMAKE_DIR=<cmake/>
set(_header_dir "include/quillmere-engine")
include("${QS_CMAKE_DIR}/EnginePublicHeaders.cmake")
file(REMOVE_RECURSE "${OUT}")

function(install_headers src prefix result_var output_var)
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DQS_ENGINE_SRC=${src}" "-DCMAKE_INSTALL_PREFIX=${prefix}"
                          "-DQS_ENGINE_HEADER_DIR=${_header_dir}" -P "${QS_CMAKE_DIR}/InstallEngineHeaders.cmake"
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  set(${result_var} "${_rc}" PARENT_SCOPE)
  set(${output_var} "${_out}" PARENT_SCOPE)
endfunction()

# 1. The real tree.
install_headers("${QS_ENGINE_SRC}" "${OUT}/prefix" _rc _out)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "the header install failed over src/:\n${_out}")
endif()
file(GLOB_RECURSE _installed RELATIVE "${OUT}/prefix/${_header_dir}" "${OUT}/prefix/${_header_dir}/*")
list(SORT _installed)
set(_expected ${QS_ENGINE_PUBLIC_HEADERS})
list(SORT _expected)
if(NOT _installed STREQUAL _expected)
  message(FATAL_ERROR "installed headers: ${_installed}\nexpected exactly: ${_expected}")
endif()
set(_json_flags "")
foreach(_dir IN LISTS JSON_INCLUDE)
  if(NOT _dir STREQUAL "/usr/include")
    list(APPEND _json_flags -isystem "${_dir}")
  endif()
endforeach()
foreach(_hdr IN LISTS QS_ENGINE_PUBLIC_HEADERS)
  file(WRITE "${OUT}/tu.cpp" "#include \"${_hdr}\"\n")
  execute_process(COMMAND "${CXX}" -std=c++20 -fsyntax-only -Wall -Wextra -Werror
                          "-I${OUT}/prefix/${_header_dir}" ${_json_flags} "${OUT}/tu.cpp"
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "the installed ${_hdr} does not compile alone:\n${_out}")
  endif()
endforeach()

# 2. Planted faults: the kernel's public header reaches a private header of
#    src/, or a library an embedding program need not have.
foreach(_hdr IN LISTS QS_ENGINE_PUBLIC_HEADERS)
  configure_file("${QS_ENGINE_SRC}/${_hdr}" "${OUT}/clean/${_hdr}" COPYONLY)
endforeach()
set(_plants "quoted|#include \"core/sqlite_compat.hpp\"|includes \"core/sqlite_compat.hpp\", which is private"
            "library|#include <spdlog/spdlog.h>|includes <spdlog/spdlog.h>, which an embedding program")
foreach(_plant IN LISTS _plants)
  string(REPLACE "|" ";" _plant "${_plant}")
  list(GET _plant 0 _name)
  list(GET _plant 1 _line)
  list(GET _plant 2 _expected_message)
  file(COPY "${OUT}/clean/" DESTINATION "${OUT}/${_name}")
  file(APPEND "${OUT}/${_name}/engine/kernel/memory_kernel.hpp" "${_line}\n")
  install_headers("${OUT}/${_name}" "${OUT}/${_name}-prefix" _rc _out)
  # CMake wraps a message's lines: compare with the white space folded.
  string(REGEX REPLACE "[ \t\r\n]+" " " _flat "${_out}")
  string(FIND "${_flat}" "${_expected_message}" _at)
  if(_rc EQUAL 0 OR _at EQUAL -1)
    message(FATAL_ERROR "planted ${_name} include was not refused:\n${_out}")
  endif()
endforeach()
file(REMOVE_RECURSE "${OUT}")
