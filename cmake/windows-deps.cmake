# The libraries of the Windows build, under the names the Linux build finds them by, so the
# source folders link the same targets on both. They come from the prefix that
# tools/build-windows.sh fills with Debian's sources cross-built; GoogleTest is built here from
# the source tree that Debian's libgtest-dev ships.
if(NOT DORNIX_MINGW_PREFIX OR NOT EXISTS ${DORNIX_MINGW_PREFIX}/include)
  message(FATAL_ERROR "DORNIX_MINGW_PREFIX must name the cross-built libraries (run tools/build-windows.sh)")
endif()
set(_prefix ${DORNIX_MINGW_PREFIX})

function(dornix_imported name)
  cmake_parse_arguments(_arg "" "" "LIBS;DEFINES" ${ARGN})
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set(_paths)
  foreach(_lib ${_arg_LIBS})
    if(_lib MATCHES "^-l" OR NOT _lib MATCHES "\\.a$")
      list(APPEND _paths ${_lib})
    else()
      if(NOT EXISTS ${_prefix}/lib/${_lib})
        message(FATAL_ERROR "missing ${_prefix}/lib/${_lib}")
      endif()
      list(APPEND _paths ${_prefix}/lib/${_lib})
    endif()
  endforeach()
  set_target_properties(${name} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${_prefix}/include
    INTERFACE_LINK_LIBRARIES "${_paths}"
    INTERFACE_COMPILE_DEFINITIONS "${_arg_DEFINES}")
endfunction()

dornix_imported(PkgConfig::BROTLI LIBS libbrotlidec-static.a libbrotlienc-static.a libbrotlicommon-static.a)
dornix_imported(PkgConfig::RE2 LIBS libre2.a)
dornix_imported(PkgConfig::ICU LIBS libsicuuc.a libsicudt.a DEFINES U_STATIC_IMPLEMENTATION)
dornix_imported(PkgConfig::SQLITE LIBS libsqlite3.a)
dornix_imported(nlohmann_json::nlohmann_json)
dornix_imported(PkgConfig::CPP_HTTPLIB LIBS -lws2_32 -lcrypt32)
# libsodium reads the system's own cryptographic generator on Windows.
dornix_imported(PkgConfig::SODIUM LIBS libsodium.a -ladvapi32 DEFINES SODIUM_STATIC)

set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(_t gtest gtest_main gmock gmock_main)
  target_compile_options(${_t} PRIVATE -w)
  if(NOT TARGET GTest::${_t})
    add_library(GTest::${_t} ALIAS ${_t})
  endif()
endforeach()
