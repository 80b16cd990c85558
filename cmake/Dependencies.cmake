# System packages (installed by tools/install-deps.sh) and the pinned npm
# artefacts (fetched into QS_DEPS_DIR by the same script).

find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(tomlplusplus REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(spdlog REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
# The tray's desktop layer: GTK 3 and the StatusNotifierItem icon.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)

set(QS_VEC0_PATH "${QS_DEPS_DIR}/sqlite-vec/vec0.so")
set(QS_TIKTOKEN_DIR "${QS_DEPS_DIR}/tiktoken/encoders")
foreach(_artefact IN ITEMS "${QS_VEC0_PATH}" "${QS_TIKTOKEN_DIR}/cl100k_base.json")
  if(NOT EXISTS "${_artefact}")
    message(FATAL_ERROR "Missing ${_artefact}: run tools/install-deps.sh first "
                        "(or pass -DQS_DEPS_DIR=<dir> where it put the artefacts)")
  endif()
endforeach()

# The runtime looks for the extension and the rank tables next to the
# executable first; the build copies them there (see src/CMakeLists.txt).
