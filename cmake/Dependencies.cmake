# Third-party libraries. On Linux they come from Debian's -dev packages through
# pkg-config; the Windows build points PKG_CONFIG_LIBDIR at the cross-built
# prefix (scripts/windows-deps) and links the same names statically.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

if(WIN32)
  set(GW_PKG_STATIC STATIC)
endif()

pkg_check_modules(RE2 REQUIRED ${GW_PKG_STATIC} IMPORTED_TARGET re2)
pkg_check_modules(CURL REQUIRED ${GW_PKG_STATIC} IMPORTED_TARGET libcurl)
pkg_check_modules(CARES REQUIRED ${GW_PKG_STATIC} IMPORTED_TARGET libcares)
find_package(ZLIB REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

if(NOT WIN32)
  find_package(OpenSSL REQUIRED)
  # The loopback test web servers (tests and benchmarks only).
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
