# The decision service this build trusts. Both settings are empty by default
# (not provisioned: every decision falls back locally); when one is set, the
# other must be too.
set(QUILLMERE_DECISION_ENDPOINT "" CACHE STRING
    "Pinned decision service base address: https://host or https://host:port")
set(QUILLMERE_DECISION_PUBLIC_KEY "" CACHE STRING
    "Pinned Ed25519 response-verification key: standard base64 (44 characters) of 32 bytes")

set(_endpoint "${QUILLMERE_DECISION_ENDPOINT}")
set(_key "${QUILLMERE_DECISION_PUBLIC_KEY}")
if((_endpoint STREQUAL "") AND NOT (_key STREQUAL ""))
  message(FATAL_ERROR "QUILLMERE_DECISION_PUBLIC_KEY is set but QUILLMERE_DECISION_ENDPOINT is empty")
endif()
if(NOT (_endpoint STREQUAL "") AND (_key STREQUAL ""))
  message(FATAL_ERROR "QUILLMERE_DECISION_ENDPOINT is set but QUILLMERE_DECISION_PUBLIC_KEY is empty")
endif()
if(NOT (_endpoint STREQUAL ""))
  set(_label "[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?")
  if(NOT _endpoint MATCHES "^https://${_label}(\\.${_label})*(:([0-9]+))?$")
    message(FATAL_ERROR "QUILLMERE_DECISION_ENDPOINT must be https://host or https://host:port")
  endif()
  if(NOT "${CMAKE_MATCH_5}" STREQUAL "")
    if(CMAKE_MATCH_5 LESS 1 OR CMAKE_MATCH_5 GREATER 65535)
      message(FATAL_ERROR "QUILLMERE_DECISION_ENDPOINT has a port outside 1..65535")
    endif()
  endif()
  # 32 bytes are 43 base64 characters and one "="; the last character holds
  # only four bits, so it is one of the sixteen whose low two bits are zero.
  if(NOT _key MATCHES "^[A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/]*[AEIMQUYcgkosw048]=$")
    message(FATAL_ERROR "QUILLMERE_DECISION_PUBLIC_KEY must be the standard base64 text of 32 bytes")
  endif()
  string(LENGTH "${_key}" _key_length)
  if(NOT _key_length EQUAL 44)
    message(FATAL_ERROR "QUILLMERE_DECISION_PUBLIC_KEY must be the standard base64 text of 32 bytes")
  endif()
endif()

set_source_files_properties("${CMAKE_SOURCE_DIR}/src/tessary_orvo/memory/decisions/pins.cpp"
  DIRECTORY "${CMAKE_SOURCE_DIR}/src"
  PROPERTIES COMPILE_DEFINITIONS
    "QS_DECISION_ENDPOINT=\"${_endpoint}\";QS_DECISION_PUBLIC_KEY=\"${_key}\";QS_PACKAGE_VERSION=\"${PROJECT_VERSION}\"")
