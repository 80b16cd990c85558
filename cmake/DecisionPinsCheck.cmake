# Refuses decision pins that are not both empty or both valid: the endpoint
# must be https://host or https://host:port, the key the standard base64
# text (44 characters with its "=") of 32 bytes. Reads
# QUILLMERE_DECISION_ENDPOINT and QUILLMERE_DECISION_PUBLIC_KEY; also runs on
# its own with `cmake -D... -P` (the tests do).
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

