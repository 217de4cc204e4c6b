# The desktop program's tests beyond the unit and integration executables:
# the single-instance probe, the real window under a virtual display, and the
# compile check of the Windows pieces.
add_executable(desktop_instance_probe "${CMAKE_CURRENT_SOURCE_DIR}/desktop/instance_probe.cpp")
target_link_libraries(desktop_instance_probe PRIVATE orvalent_desktop)
add_dependencies(desktop_integration_tests desktop_instance_probe)
target_compile_definitions(desktop_integration_tests PRIVATE
  ORVALENT_INSTANCE_PROBE="$<TARGET_FILE:desktop_instance_probe>")

if(WIN32)
  # Finds the program's message box, says what it reads and answers it: the
  # Windows end-to-end script (tests/windows/desktop_e2e.sh) drives the
  # program through it.
  add_executable(desktop_dialog_probe "${CMAKE_CURRENT_SOURCE_DIR}/desktop/dialog_probe_windows.cpp")
  target_link_libraries(desktop_dialog_probe PRIVATE orvalent_base user32)
  return()
endif()

find_program(ORVALENT_XVFB_RUN xvfb-run)
find_program(ORVALENT_XWININFO xwininfo)
if(ORVALENT_XVFB_RUN AND ORVALENT_XWININFO)
  add_executable(desktop_window_smoke "${CMAKE_CURRENT_SOURCE_DIR}/desktop/window_smoke.cpp")
  target_link_libraries(desktop_window_smoke PRIVATE orvalent orvalent_test_support GTest::gtest_main)
  target_include_directories(desktop_window_smoke PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
  target_compile_definitions(desktop_window_smoke PRIVATE ORVALENT_DESKTOP_BIN="$<TARGET_FILE:orvalent-desktop>"
                            ORVALENT_XWININFO="${ORVALENT_XWININFO}")
  add_dependencies(desktop_window_smoke orvalent-desktop)
  add_test(NAME desktop_window_smoke
           COMMAND "${ORVALENT_XVFB_RUN}" -a -s "-screen 0 1280x1024x24" $<TARGET_FILE:desktop_window_smoke>)
  set_tests_properties(desktop_window_smoke PROPERTIES LABELS integration TIMEOUT 300)
else()
  message(STATUS "orvalent-desktop: xvfb-run or xwininfo missing, the window test is not built")
endif()

find_program(ORVALENT_MINGW_CXX x86_64-w64-mingw32-g++-posix)
find_program(ORVALENT_MINGW_WINDRES x86_64-w64-mingw32-windres)
if(ORVALENT_MINGW_CXX AND ORVALENT_MINGW_WINDRES)
  set(desktop_dir "${PROJECT_SOURCE_DIR}/apps/desktop")
  add_test(NAME desktop_windows_protocol_compiles
           COMMAND "${ORVALENT_MINGW_CXX}" -std=c++23 -fsyntax-only -Wall -Wextra -Werror
                   -I "${PROJECT_SOURCE_DIR}/src" -I "${desktop_dir}" "${desktop_dir}/protocol_windows.cpp")
  add_test(NAME desktop_windows_resources_compile
           COMMAND "${ORVALENT_MINGW_WINDRES}" -I "${PROJECT_BINARY_DIR}/src/generated"
                   "${desktop_dir}/windows/orvalent.rc" -O coff
                   -o "${CMAKE_CURRENT_BINARY_DIR}/orvalent_rc.o"
           WORKING_DIRECTORY "${desktop_dir}/windows")
  set_tests_properties(desktop_windows_protocol_compiles desktop_windows_resources_compile PROPERTIES LABELS unit)
else()
  message(STATUS "orvalent-desktop: mingw-w64 missing, the Windows pieces are not compile-checked")
endif()

# The program, its desktop entry, AppStream record and icons install.
add_test(NAME desktop_install
         COMMAND "${CMAKE_COMMAND}" --install "${CMAKE_BINARY_DIR}" --component desktop
                 --prefix "${CMAKE_CURRENT_BINARY_DIR}/desktop-install")
set_tests_properties(desktop_install PROPERTIES LABELS unit)
