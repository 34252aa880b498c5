# The Windows build's libraries, from the prefix scripts/build-windows-deps makes
# (TARNWICK_WINDOWS_DEPS, set by the toolchain file). Each is defined under the imported
# target name the Linux build gets from CMake packages or pkg-config, so the area
# CMakeLists link the same names on both.
if(NOT TARNWICK_WINDOWS_DEPS OR NOT EXISTS "${TARNWICK_WINDOWS_DEPS}/MANIFEST")
  message(FATAL_ERROR "TARNWICK_WINDOWS_DEPS must name a prefix built by scripts/build-windows-deps")
endif()

function(tarnwick_static_library target)
  cmake_parse_arguments(ARG "" "NAME" "DEFINITIONS;LIBS" ${ARGN})
  # Named directly rather than found: a new prefix (another cache key) must not meet a
  # path cached from the last one.
  set(path "${TARNWICK_WINDOWS_DEPS}/lib/${ARG_NAME}")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "${path} is missing; rebuild with scripts/build-windows-deps")
  endif()
  # Archives that the prefix's relocation damaged are used as repaired copies in the build
  # directory (see cmake/repair-archive.pl), so the cached prefix itself need not be rebuilt.
  set(repaired "${CMAKE_BINARY_DIR}/repaired-deps/${ARG_NAME}")
  if(NOT EXISTS "${repaired}" OR "${path}" IS_NEWER_THAN "${repaired}")
    execute_process(COMMAND "${CMAKE_AR}" t "${path}" RESULT_VARIABLE listed OUTPUT_QUIET ERROR_QUIET)
    if(NOT listed EQUAL 0)
      file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/repaired-deps")
      execute_process(COMMAND perl "${PROJECT_SOURCE_DIR}/cmake/repair-archive.pl" "${TARNWICK_WINDOWS_DEPS}" "${path}" "${repaired}"
                      RESULT_VARIABLE repair_status)
      if(NOT repair_status EQUAL 0)
        message(FATAL_ERROR "${path} is damaged and could not be repaired; rebuild with scripts/build-windows-deps")
      endif()
      message(STATUS "Repaired a copy of ${ARG_NAME} that the prefix's relocation damaged")
    endif()
  endif()
  if(EXISTS "${repaired}")
    set(path "${repaired}")
  endif()
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION "${path}"
    INTERFACE_INCLUDE_DIRECTORIES "${TARNWICK_WINDOWS_DEPS}/include"
    INTERFACE_COMPILE_DEFINITIONS "${ARG_DEFINITIONS}"
    INTERFACE_LINK_LIBRARIES "${ARG_LIBS}")
endfunction()

# GoogleTest from the prefix; set outright for the same reason.
set(GTest_DIR "${TARNWICK_WINDOWS_DEPS}/lib/cmake/GTest" CACHE PATH "GoogleTest for Windows" FORCE)

# Header-only from Debian's own headers (a folder of symlinks to just these).
set(debian_headers "${TARNWICK_WINDOWS_DEPS}/debian-headers")
add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${debian_headers}"
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
add_library(fmt::fmt INTERFACE IMPORTED GLOBAL)
set_target_properties(fmt::fmt PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${debian_headers}"
  INTERFACE_COMPILE_DEFINITIONS "FMT_HEADER_ONLY=1")
# Debian's tweakme.h selects the external fmt; without SPDLOG_COMPILED_LIB spdlog is
# header-only.
add_library(spdlog::spdlog INTERFACE IMPORTED GLOBAL)
set_target_properties(spdlog::spdlog PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${debian_headers}"
  INTERFACE_LINK_LIBRARIES "fmt::fmt")
# Boost.JSON's separately compiled part, built here from its single-source header.
file(WRITE "${CMAKE_BINARY_DIR}/boost_json.cpp" "#include <boost/json/src.hpp>\n")
add_library(tarnwick_boost_json STATIC "${CMAKE_BINARY_DIR}/boost_json.cpp")
target_link_libraries(tarnwick_boost_json PUBLIC Boost::headers)
add_library(Boost::json ALIAS tarnwick_boost_json)

tarnwick_static_library(OpenSSL::Crypto NAME libcrypto.a LIBS "ws2_32;crypt32;user32;advapi32")
tarnwick_static_library(OpenSSL::SSL NAME libssl.a LIBS "OpenSSL::Crypto")

# GnuTLS and what it is built on, for ngtcp2's crypto part.
tarnwick_static_library(tarnwick_gmp NAME libgmp.a)
tarnwick_static_library(tarnwick_nettle NAME libnettle.a)
tarnwick_static_library(tarnwick_hogweed NAME libhogweed.a LIBS "tarnwick_nettle;tarnwick_gmp")
tarnwick_static_library(tarnwick_tasn1 NAME libtasn1.a)
tarnwick_static_library(tarnwick_gnutls NAME libgnutls.a
  LIBS "tarnwick_hogweed;tarnwick_nettle;tarnwick_tasn1;tarnwick_gmp;ws2_32;crypt32;ncrypt;bcrypt;advapi32;atomic")
# The headers of ngtcp2, nghttp3 and libspng ask for dllimport unless told the library
# is static; ngtcp2's and libspng's static archives carry other names than their .pc say.
tarnwick_static_library(tarnwick_ngtcp2 NAME libngtcp2_static.a DEFINITIONS NGTCP2_STATICLIB)
tarnwick_static_library(tarnwick_ngtcp2_crypto_gnutls NAME libngtcp2_crypto_gnutls_static.a
  DEFINITIONS NGTCP2_STATICLIB LIBS "tarnwick_ngtcp2;tarnwick_gnutls")
add_library(PkgConfig::NGTCP2 INTERFACE IMPORTED GLOBAL)
set_target_properties(PkgConfig::NGTCP2 PROPERTIES
  INTERFACE_LINK_LIBRARIES "tarnwick_ngtcp2_crypto_gnutls;tarnwick_ngtcp2;tarnwick_gnutls")
tarnwick_static_library(PkgConfig::NGHTTP3 NAME libnghttp3.a DEFINITIONS NGHTTP3_STATICLIB)
tarnwick_static_library(PkgConfig::X264 NAME libx264.a)
tarnwick_static_library(tarnwick_zlib NAME libz.a)
tarnwick_static_library(PkgConfig::SPNG NAME libspng_static.a DEFINITIONS SPNG_STATIC LIBS tarnwick_zlib)
