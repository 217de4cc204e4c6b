# Compiler settings shared by every target of the project.
find_program(ORVALENT_CCACHE ccache)
if(ORVALENT_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER "${ORVALENT_CCACHE}")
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
