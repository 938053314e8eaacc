# Third-party libraries. On Linux they come from Debian's -dev packages through
# pkg-config; the Windows build points PKG_CONFIG_LIBDIR at the cross-built
# prefix (scripts/windows-deps, through cmake/mingw-w64.cmake) and links the same
# names statically.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

if(WIN32 AND CMAKE_CROSSCOMPILING AND NOT GW_WINDOWS_DEPS)
  message(FATAL_ERROR "The Windows libraries are missing: pass -DGW_WINDOWS_DEPS=<folder> with the "
                      "folder that scripts/windows-deps prints (or run scripts/test-windows).")
endif()
if(WIN32)
  # Static archives only: an import library picked up by mistake would bring its DLL
  # back beside the executable.
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  set(ZLIB_USE_STATIC_LIBS ON)
endif()

# gw_pkg(PREFIX module): the imported target PkgConfig::PREFIX. On Windows it carries
# the static flags (pkg-config --static): the private libraries and the defines that
# turn off the DLL import declarations, such as CURL_STATICLIB.
macro(gw_pkg prefix module)
  if(WIN32)
    pkg_check_modules(${prefix} REQUIRED ${module})
    add_library(PkgConfig::${prefix} INTERFACE IMPORTED)
    set_target_properties(PkgConfig::${prefix} PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES "${${prefix}_STATIC_INCLUDE_DIRS}"
      INTERFACE_COMPILE_OPTIONS "${${prefix}_STATIC_CFLAGS_OTHER}"
      INTERFACE_LINK_LIBRARIES "${${prefix}_STATIC_LDFLAGS}")
  else()
    pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET ${module})
  endif()
endmacro()

gw_pkg(RE2 re2)
gw_pkg(CURL libcurl)
gw_pkg(CARES libcares)
find_package(ZLIB REQUIRED)

# GW::PhoneNumber: libphonenumber with its matcher. Its headers need Abseil's and
# protobuf's; the code that calls it uses their inline parts. On Windows it is the
# static build with its own pkg-config file (the lite protobuf runtime, ICU without
# data). Debian ships no pkg-config file for it: the library is found as it is, and
# protobuf is the full runtime, which Debian's libphonenumber itself loads (one process
# must not load both).
add_library(GW::PhoneNumber INTERFACE IMPORTED)
if(WIN32)
  gw_pkg(PHONENUMBER libphonenumber)
  target_link_libraries(GW::PhoneNumber INTERFACE PkgConfig::PHONENUMBER)
else()
  find_path(PHONENUMBER_INCLUDE_DIR phonenumbers/phonenumberutil.h REQUIRED)
  find_library(PHONENUMBER_LIBRARY phonenumber REQUIRED)
  pkg_check_modules(PHONENUMBER_DEPS REQUIRED IMPORTED_TARGET protobuf absl_node_hash_map
                    absl_node_hash_set absl_flat_hash_map absl_flat_hash_set absl_strings)
  target_include_directories(GW::PhoneNumber INTERFACE ${PHONENUMBER_INCLUDE_DIR})
  # As Debian's build of the library defines it: its headers' maps depend on it.
  target_compile_definitions(GW::PhoneNumber INTERFACE I18N_PHONENUMBERS_USE_TR1_UNORDERED_MAP)
  target_link_libraries(GW::PhoneNumber INTERFACE ${PHONENUMBER_LIBRARY} PkgConfig::PHONENUMBER_DEPS)
endif()
find_package(nlohmann_json 3 REQUIRED)

# CLI11 is header-only: the cross build takes the host's headers (libcli11-dev),
# copied into the build tree so that no other host header comes with them.
add_library(GW::CLI11 INTERFACE IMPORTED)
if(CMAKE_CROSSCOMPILING)
  find_path(CLI11_HOST_INCLUDE_DIR CLI/CLI.hpp PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  file(COPY ${CLI11_HOST_INCLUDE_DIR}/CLI DESTINATION ${CMAKE_BINARY_DIR}/third_party/include)
  target_include_directories(GW::CLI11 SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/third_party/include)
else()
  find_package(CLI11 2 CONFIG REQUIRED)
  target_link_libraries(GW::CLI11 INTERFACE CLI11::CLI11)
endif()

if(NOT WIN32)
  find_package(OpenSSL REQUIRED)
endif()
if(NOT WIN32 AND (GW_BUILD_TESTS OR GW_BUILD_BENCH))
  # The loopback test web servers (tests, benchmarks and the demo web only).
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
