# The stand-in WebView2Loader.dll: a test puts it beside a copy of
# orvalent-desktop.exe and plays the page from the other end of a loopback
# connection (webview2_standin.cpp says how). Test code only, never installed,
# and written apart from the real loader beside the program.
set(standin_dir "${CMAKE_CURRENT_LIST_DIR}")
add_library(webview2_standin SHARED
  "${standin_dir}/webview2_standin.cpp"
  "${standin_dir}/runtime.cpp"
  "${standin_dir}/view.cpp"
  "${standin_dir}/webview2_standin.def")
set_target_properties(webview2_standin PROPERTIES
  OUTPUT_NAME WebView2Loader
  PREFIX ""
  RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/standin"
  LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/standin"
  ARCHIVE_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/standin")
# The SDK's headers only: the DLL is the loader, it does not link one.
target_include_directories(webview2_standin SYSTEM PRIVATE
  $<TARGET_PROPERTY:orvalent_webview2,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(webview2_standin PRIVATE orvalent_options nlohmann_json::nlohmann_json
  ws2_32 user32 ole32)
# The C++ runtime and winpthread linked in, as in the programs: a copy beside
# the program needs system DLLs only.
target_link_options(webview2_standin PRIVATE -static)
