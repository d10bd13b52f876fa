# The libraries of the Windows build, from the prefix that scripts/build-windows-deps fills
# (MASTER_MINGW_DEPS): the same target names the Linux build gets from find_package and
# pkg-config, all static. The generated pkg-config and CMake files of these libraries are not trusted for
# static use; the targets are made here with the defines and system libraries they need.
if(NOT MASTER_MINGW_DEPS)
  message(FATAL_ERROR "MASTER_MINGW_DEPS must name the prefix from scripts/build-windows-deps")
endif()
set(_deps ${MASTER_MINGW_DEPS})

# Windows 10 APIs; no min/max macros; windows.h without the old winsock.h.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN UNICODE
                        _UNICODE)

function(_master_static_lib target file)
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${file}
                        INTERFACE_INCLUDE_DIRECTORIES ${_deps}/include)
  if(ARGN)
    set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES ${ARGN})
  endif()
endfunction()

# zlib from Debian's libz-mingw-w64-dev: the static archive, not the import library beside it.
_master_static_lib(master_zlib /usr/x86_64-w64-mingw32/lib/libz.a)
set_target_properties(master_zlib PROPERTIES
                      INTERFACE_INCLUDE_DIRECTORIES /usr/x86_64-w64-mingw32/include)

_master_static_lib(OpenSSL::Crypto ${_deps}/lib/libcrypto.a ws2_32 crypt32 bcrypt advapi32 user32)
_master_static_lib(OpenSSL::SSL ${_deps}/lib/libssl.a OpenSSL::Crypto)

_master_static_lib(PkgConfig::UTF8PROC ${_deps}/lib/libutf8proc.a)
set_property(TARGET PkgConfig::UTF8PROC PROPERTY INTERFACE_COMPILE_DEFINITIONS UTF8PROC_STATIC)

_master_static_lib(fmt::fmt ${_deps}/lib/libfmt.a)

_master_static_lib(PkgConfig::LIBCURL ${_deps}/lib/libcurl.a OpenSSL::SSL master_zlib ws2_32 crypt32
                   bcrypt advapi32)
set_property(TARGET PkgConfig::LIBCURL PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)

_master_static_lib(PkgConfig::LIBZIP ${_deps}/lib/libzip.a master_zlib bcrypt advapi32)
set_property(TARGET PkgConfig::LIBZIP PROPERTY INTERFACE_COMPILE_DEFINITIONS ZIP_STATIC)

# Boost: header-only parts from the build machine's Boost through a directory that holds only
# boost/ (never all of /usr/include); Boost.JSON compiled once from its header-only source.
add_library(master_boost_headers INTERFACE)
target_include_directories(master_boost_headers SYSTEM INTERFACE ${_deps}/boost-include)
target_link_libraries(master_boost_headers INTERFACE ws2_32 mswsock)
add_library(Boost::headers ALIAS master_boost_headers)  # the transport links it for Asio
add_library(master_boost_json STATIC ${CMAKE_SOURCE_DIR}/cmake/mingw/boost_json.cpp)
target_link_libraries(master_boost_json PUBLIC master_boost_headers)
add_library(Boost::json ALIAS master_boost_json)

