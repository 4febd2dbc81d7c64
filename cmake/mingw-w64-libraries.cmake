# The header-only libraries of the cross build, as imported targets named as their packages
# name them, so that the core library links the same targets on every platform. The include
# folder holds only these libraries (scripts/build-windows.sh stages it), never the rest of
# the build machine's headers.
set(MIRROVANE_LIBRARY_INCLUDE "" CACHE PATH "Include folder with the header-only libraries")
if(NOT MIRROVANE_LIBRARY_INCLUDE)
  message(FATAL_ERROR "MIRROVANE_LIBRARY_INCLUDE must name the staged header-only libraries")
endif()

foreach(library IN ITEMS Boost::headers nlohmann_json::nlohmann_json fmt::fmt-header-only spdlog::spdlog_header_only)
  add_library(${library} INTERFACE IMPORTED)
  set_target_properties(${library} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${MIRROVANE_LIBRARY_INCLUDE}")
endforeach()
set_target_properties(fmt::fmt-header-only PROPERTIES INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
set_target_properties(spdlog::spdlog_header_only PROPERTIES
  INTERFACE_COMPILE_DEFINITIONS "SPDLOG_HEADER_ONLY;SPDLOG_FMT_EXTERNAL"
  INTERFACE_LINK_LIBRARIES fmt::fmt-header-only)

# SQLite from its amalgamation (scripts/build-windows.sh makes it from Debian's source
# package), compiled here with the cross compiler, without the extension loader and the
# shared-library calls a static program does not need.
set(MIRROVANE_SQLITE_SOURCE "" CACHE PATH "Folder with the SQLite amalgamation, sqlite3.c and sqlite3.h")
if(NOT EXISTS "${MIRROVANE_SQLITE_SOURCE}/sqlite3.c")
  message(FATAL_ERROR "MIRROVANE_SQLITE_SOURCE must name a folder with sqlite3.c and sqlite3.h")
endif()
enable_language(C)
add_library(mirrovane_sqlite3 STATIC "${MIRROVANE_SQLITE_SOURCE}/sqlite3.c")
target_include_directories(mirrovane_sqlite3 SYSTEM INTERFACE "${MIRROVANE_SQLITE_SOURCE}")
target_compile_definitions(mirrovane_sqlite3 PRIVATE SQLITE_OMIT_LOAD_EXTENSION SQLITE_THREADSAFE=1
  SQLITE_DQS=0)
add_library(SQLite::SQLite3 ALIAS mirrovane_sqlite3)

# A static library cross-built by one of the scripts, as an imported target: its archive in
# ROOT/lib, its headers in ROOT/include, and what it needs linked after it.
function(mirrovane_import_static target root archive links)
  add_library(${target} STATIC IMPORTED)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION "${root}/lib/${archive}"
    INTERFACE_INCLUDE_DIRECTORIES "${root}/include"
    INTERFACE_LINK_LIBRARIES "${links}")
endfunction()

# libcurl, cross-built once from Debian's source package by scripts/build-curl-windows.sh:
# static, with Schannel, so it needs Windows' own TLS and socket libraries.
set(MIRROVANE_CURL_ROOT "" CACHE PATH "Folder with the cross-built libcurl (lib/libcurl.a, include/curl)")
if(NOT EXISTS "${MIRROVANE_CURL_ROOT}/lib/libcurl.a")
  message(FATAL_ERROR "MIRROVANE_CURL_ROOT must name the cross-built libcurl (scripts/build-curl-windows.sh)")
endif()
mirrovane_import_static(CURL::libcurl "${MIRROVANE_CURL_ROOT}" libcurl.a "ws2_32;crypt32;bcrypt;secur32;iphlpapi")
set_target_properties(CURL::libcurl PROPERTIES INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)

# OpenSSL, cross-built once from Debian's source package by scripts/build-openssl-windows.sh:
# static libssl and libcrypto, which need Windows' socket, GDI and crypto libraries.
set(MIRROVANE_OPENSSL_ROOT "" CACHE PATH "Folder with the cross-built OpenSSL (lib/libssl.a, lib/libcrypto.a, include/openssl)")
if(NOT EXISTS "${MIRROVANE_OPENSSL_ROOT}/lib/libssl.a")
  message(FATAL_ERROR "MIRROVANE_OPENSSL_ROOT must name the cross-built OpenSSL (scripts/build-openssl-windows.sh)")
endif()
mirrovane_import_static(OpenSSL::Crypto "${MIRROVANE_OPENSSL_ROOT}" libcrypto.a "ws2_32;gdi32;crypt32")
mirrovane_import_static(OpenSSL::SSL "${MIRROVANE_OPENSSL_ROOT}" libssl.a OpenSSL::Crypto)
