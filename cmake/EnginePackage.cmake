# `cmake --install <build> --prefix P` installs the memory engine as a
# library another program links: the engine's static libraries, the memory
# kernel's public headers (cmake/EnginePublicHeaders.cmake), the resources the
# engine reads at run time, and the package `QuillmereEngine`, whose one
# target `QuillmereEngine::engine` a program links after
# `find_package(QuillmereEngine CONFIG REQUIRED)`. The servers' executables
# are not installed.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QS_ENGINE_HEADER_DIR "${CMAKE_INSTALL_INCLUDEDIR}/quillmere-engine")
set(QS_ENGINE_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/QuillmereEngine")
set(QS_ENGINE_RESOURCE_DIR "${CMAKE_INSTALL_DATADIR}/quillmere-engine/resources")

# The kernel needs the engine and the packages below it (the proxy's package
# sits above the engine and is not installed), and the grammars the code
# chunkers link.
add_library(qs_engine_package INTERFACE)
target_link_libraries(qs_engine_package INTERFACE qs_engine qs_settings qs_billing qs_core qs_net qs_common)
target_include_directories(qs_engine_package INTERFACE "$<INSTALL_INTERFACE:${QS_ENGINE_HEADER_DIR}>")
set_target_properties(qs_engine_package PROPERTIES EXPORT_NAME engine)

install(TARGETS qs_engine_package qs_engine qs_settings qs_core qs_billing qs_net qs_common qs_warnings
                qs_tree_sitter_grammars qs_tree_sitter ${QS_TREE_SITTER_GRAMMARS}
        EXPORT QuillmereEngineTargets
        ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}/quillmere-engine")
install(EXPORT QuillmereEngineTargets NAMESPACE QuillmereEngine:: DESTINATION "${QS_ENGINE_CMAKE_DIR}")

# Only the public headers are installed; the install fails when one of them
# includes a header private to the engine.
install(CODE "set(QS_ENGINE_SRC \"${CMAKE_SOURCE_DIR}/src\")
set(QS_ENGINE_HEADER_DIR \"${QS_ENGINE_HEADER_DIR}\")")
install(SCRIPT "${CMAKE_SOURCE_DIR}/cmake/InstallEngineHeaders.cmake")

# What the engine reads at run time, in the layout of resources/ beside an
# executable; a program points QUILLMERE_RESOURCE_DIR at it
# (QuillmereEngine_RESOURCE_DIR names the folder).
install(DIRECTORY "${CMAKE_SOURCE_DIR}/resources/prompts" "${CMAKE_SOURCE_DIR}/resources/pricing"
        DESTINATION "${QS_ENGINE_RESOURCE_DIR}")
install(FILES "${QS_VEC0_PATH}" DESTINATION "${QS_ENGINE_RESOURCE_DIR}/sqlite-vec")
install(DIRECTORY "${QS_TIKTOKEN_DIR}/" DESTINATION "${QS_ENGINE_RESOURCE_DIR}/tiktoken/encoders"
        FILES_MATCHING PATTERN "*.json")

configure_package_config_file("${CMAKE_SOURCE_DIR}/cmake/QuillmereEngineConfig.cmake.in"
  "${CMAKE_BINARY_DIR}/QuillmereEngineConfig.cmake"
  INSTALL_DESTINATION "${QS_ENGINE_CMAKE_DIR}"
  PATH_VARS QS_ENGINE_RESOURCE_DIR)
write_basic_package_version_file("${CMAKE_BINARY_DIR}/QuillmereEngineConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMinorVersion)
install(FILES "${CMAKE_BINARY_DIR}/QuillmereEngineConfig.cmake" "${CMAKE_BINARY_DIR}/QuillmereEngineConfigVersion.cmake"
        DESTINATION "${QS_ENGINE_CMAKE_DIR}")
