# Install-time step: installs the engine's public headers, and only them,
# under ${CMAKE_INSTALL_PREFIX}/${QS_ENGINE_HEADER_DIR} in their src/ layout.
# The public headers are the memory kernel's interface: they may include the
# standard library, nlohmann/json and each other, nothing else of src/. A
# public header that includes any other quoted header stops the install.
# Run as a script (cmake -DQS_ENGINE_SRC=... -DCMAKE_INSTALL_PREFIX=...
# -DQS_ENGINE_HEADER_DIR=... -P) it installs and checks the headers alone.
include("${CMAKE_CURRENT_LIST_DIR}/EnginePublicHeaders.cmake")
foreach(_hdr IN LISTS QS_ENGINE_PUBLIC_HEADERS)
  file(STRINGS "${QS_ENGINE_SRC}/${_hdr}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(_line IN LISTS _lines)
    string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" _inc "${_line}")
    list(FIND QS_ENGINE_PUBLIC_HEADERS "${_inc}" _at)
    if(_at EQUAL -1)
      message(FATAL_ERROR "public header ${_hdr} includes \"${_inc}\", which is private to the engine")
    endif()
  endforeach()
  file(STRINGS "${QS_ENGINE_SRC}/${_hdr}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*<")
  foreach(_line IN LISTS _lines)
    string(REGEX REPLACE "^[^<]*<([^>]+)>.*$" "\\1" _inc "${_line}")
    if(NOT (_inc MATCHES "^nlohmann/" OR _inc MATCHES "^[a-z_]+$"))
      message(FATAL_ERROR "public header ${_hdr} includes <${_inc}>, which an embedding program may not have")
    endif()
  endforeach()
endforeach()
foreach(_hdr IN LISTS QS_ENGINE_PUBLIC_HEADERS)
  get_filename_component(_dir "${_hdr}" DIRECTORY)
  file(INSTALL "${QS_ENGINE_SRC}/${_hdr}" DESTINATION "${CMAKE_INSTALL_PREFIX}/${QS_ENGINE_HEADER_DIR}/${_dir}")
endforeach()
