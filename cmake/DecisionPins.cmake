# The decision service this build trusts. Both settings are empty by default
# (not provisioned: every decision falls back locally); when one is set, the
# other must be too.
set(QUILLMERE_DECISION_ENDPOINT "" CACHE STRING
    "Pinned decision service base address: https://host or https://host:port")
set(QUILLMERE_DECISION_PUBLIC_KEY "" CACHE STRING
    "Pinned Ed25519 response-verification key: standard base64 (44 characters) of 32 bytes")

include("${CMAKE_CURRENT_LIST_DIR}/DecisionPinsCheck.cmake")

set_source_files_properties("${CMAKE_SOURCE_DIR}/src/engine/memory/base/decisions/pins.cpp"
  DIRECTORY "${CMAKE_SOURCE_DIR}/src"
  PROPERTIES COMPILE_DEFINITIONS
    "QS_DECISION_ENDPOINT=\"${_endpoint}\";QS_DECISION_PUBLIC_KEY=\"${_key}\";QS_PACKAGE_VERSION=\"${PROJECT_VERSION}\"")
