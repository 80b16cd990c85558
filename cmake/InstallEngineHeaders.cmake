# Install-time step: installs the memory kernel's header and every header of
# src/ it includes, directly or not, under
# ${CMAKE_INSTALL_PREFIX}/${QS_ENGINE_HEADER_DIR} in their src/ layout.
# A quoted include that is not a file under src/ stops the install.
set(_todo "tessary_orvo/kernel/memory_kernel.hpp")
set(_seen "")
while(_todo)
  list(POP_FRONT _todo _hdr)
  list(FIND _seen "${_hdr}" _at)
  if(_at GREATER -1)
    continue()
  endif()
  list(APPEND _seen "${_hdr}")
  file(STRINGS "${QS_ENGINE_SRC}/${_hdr}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(_line IN LISTS _lines)
    string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" _inc "${_line}")
    if(NOT EXISTS "${QS_ENGINE_SRC}/${_inc}")
      message(FATAL_ERROR "${_hdr} includes \"${_inc}\", which is not a header under src/")
    endif()
    list(APPEND _todo "${_inc}")
  endforeach()
  get_filename_component(_dir "${_hdr}" DIRECTORY)
  file(INSTALL "${QS_ENGINE_SRC}/${_hdr}" DESTINATION "${CMAKE_INSTALL_PREFIX}/${QS_ENGINE_HEADER_DIR}/${_dir}")
endwhile()
