# The Windows build (cross, cmake/mingw-w64.cmake). Debian ships Boost and
# nlohmann/json as headers for every target but Boost.URL and GoogleTest only
# as Linux libraries: the headers come through a folder that holds nothing
# else (all of /usr/include would shadow mingw-w64's own C headers), the two
# libraries are built from source here. find_package() of all three is
# answered by the targets below.

# Benchmarks and fuzz targets are Linux tools.
set(ORVALENT_BENCH OFF)
set(ORVALENT_FUZZ OFF)

set(ORVALENT_WIN_INCLUDE "${CMAKE_BINARY_DIR}/windows-include")
file(MAKE_DIRECTORY "${ORVALENT_WIN_INCLUDE}")
foreach(dir boost nlohmann)
  if(NOT EXISTS "/usr/include/${dir}")
    message(FATAL_ERROR "Windows build: /usr/include/${dir} is missing (scripts/setup)")
  endif()
  file(CREATE_LINK "/usr/include/${dir}" "${ORVALENT_WIN_INCLUDE}/${dir}" SYMBOLIC)
endforeach()

add_library(orvalent_win_headers INTERFACE)
target_include_directories(orvalent_win_headers SYSTEM INTERFACE "${ORVALENT_WIN_INCLUDE}")
add_library(Boost::headers ALIAS orvalent_win_headers)
add_library(nlohmann_json::nlohmann_json ALIAS orvalent_win_headers)

# Boost.URL from its sources: the one translation unit its src.hpp asks for.
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/boost_url/boost_url.cpp"
     CONTENT "#include <boost/url/src.hpp>\n")
add_library(orvalent_boost_url STATIC "${CMAKE_BINARY_DIR}/boost_url/boost_url.cpp")
target_link_libraries(orvalent_boost_url PUBLIC orvalent_win_headers)
target_compile_definitions(orvalent_boost_url PUBLIC BOOST_URL_NO_LIB BOOST_URL_STATIC_LINK)
add_library(Boost::url ALIAS orvalent_boost_url)

set(redirects "${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}")
file(WRITE "${redirects}/boost-config.cmake" "set(Boost_FOUND TRUE)\n")
file(WRITE "${redirects}/boost-config-version.cmake"
     "set(PACKAGE_VERSION 1.81.0)\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n")
file(WRITE "${redirects}/nlohmann_json-config.cmake" "set(nlohmann_json_FOUND TRUE)\n")
file(WRITE "${redirects}/nlohmann_json-config-version.cmake"
     "set(PACKAGE_VERSION 3.11.2)\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n")

if(ORVALENT_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
  file(WRITE "${redirects}/gtest-config.cmake" "set(GTest_FOUND TRUE)\n")
endif()

# A static libcrypto, linked into each program. FindOpenSSL adds the ws2_32
# and crypt32 it needs; advapi32 and user32 are on every link line anyway.
set(OPENSSL_USE_STATIC_LIBS TRUE)
# FindOpenSSL keeps what it found in the cache: look again for another build.
if(NOT "${OPENSSL_ROOT_DIR}" STREQUAL "${ORVALENT_OPENSSL_ROOT_DIR}")
  unset(OPENSSL_INCLUDE_DIR CACHE)
  unset(LIB_EAY CACHE)
  unset(SSL_EAY CACHE)
  set(ORVALENT_OPENSSL_ROOT_DIR "${OPENSSL_ROOT_DIR}" CACHE INTERNAL "")
endif()

# g++ 12 at -O2 and above sees an overlapping copy in std::string's operator+
# that cannot happen (GCC bug 105329); only this build inlines deep enough to warn.
target_compile_options(orvalent_options INTERFACE -Wno-restrict)

# Windows 10 APIs, and windows.h without min/max macros or rarely used parts.
target_compile_definitions(orvalent_options INTERFACE
  _WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
