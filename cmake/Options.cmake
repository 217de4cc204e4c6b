# Compiler settings shared by every target of the project.
find_program(ORVALENT_CCACHE ccache)
if(ORVALENT_CCACHE)
  # Paths relative to the checkout, so that another clone of the tree (a
  # fresh CI folder) finds what this one compiled.
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CMAKE_COMMAND}" -E env "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}" CCACHE_NOHASHDIR=1
      "${ORVALENT_CCACHE}")
endif()

add_library(orvalent_options INTERFACE)
target_compile_options(orvalent_options INTERFACE -Wall -Wextra -Wno-missing-field-initializers
  # g++ 12 misreads the frame allocation of Asio coroutines.
  -Wno-mismatched-new-delete)
if(ORVALENT_WERROR)
  target_compile_options(orvalent_options INTERFACE -Werror)
endif()
if(ORVALENT_SANITIZE)
  # The sanitizers' instrumentation makes g++ report uninitialised reads that
  # are not there (in std::regex and std::function, for one).
  target_compile_options(orvalent_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
    -Wno-maybe-uninitialized)
  target_link_options(orvalent_options INTERFACE -fsanitize=address,undefined)
endif()

if(ORVALENT_TSAN)
  if(ORVALENT_SANITIZE)
    message(FATAL_ERROR "ThreadSanitizer and AddressSanitizer cannot share a build")
  endif()
  target_compile_options(orvalent_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-maybe-uninitialized
    # It cannot follow fences, which Asio's handler hand-over uses, and warns of every one.
    -Wno-tsan)
  target_link_options(orvalent_options INTERFACE -fsanitize=thread)
endif()

# The fuzz build: clang instruments the library and the server for the fuzz
# targets, which alone link libFuzzer (tests/fuzz). Nothing else is built there.
set(ORVALENT_FUZZ_BUILD OFF)
if(ORVALENT_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(ORVALENT_FUZZ_BUILD ON)
  target_compile_options(orvalent_options INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(orvalent_options INTERFACE -fsanitize=address,undefined)
  # clang 16 finds Beast's two async_teardown overloads for its ssl_stream
  # ambiguous when Asio constrains completion tokens with concepts.
  target_compile_definitions(orvalent_options INTERFACE BOOST_ASIO_DISABLE_CONCEPTS)
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 17)
    # libstdc++ 12 hides std::expected unless __cpp_concepts says 202002, which
    # clang 16 implements without claiming it.
    target_compile_options(orvalent_options INTERFACE
      -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined)
  endif()
endif()
