# Embeds a folder of files into a C++ target as an in-memory file table.
#
#   include(cmake/Embed.cmake)
#   orvalent_embed(<target> NAME <name> DIR <folder> NAMESPACE <c++ namespace>)
#
# Adds a generated source to <target> and a header "embedded/<name>.hpp" to its
# include path, declaring in <namespace>:
#
#   struct File { std::string_view path; std::string_view data; };
#   std::span<const File> files();                 // sorted by path
#   const File* find(std::string_view path);       // nullptr when missing
#
# Paths are relative to <folder> with "/" separators ("index.html", "img/a.png").
# The table is regenerated at build time whenever a file changes; files added
# or removed are picked up by the next build as well (the folder is globbed
# with CONFIGURE_DEPENDS). Every data block is followed by a NUL byte that is
# not part of data, so text files can also be used as C strings.

if(CMAKE_SCRIPT_MODE_FILE)
  # Build-time generator: cmake -DDIR=... -DOUT=... -DNAME=... -DNAMESPACE=... -P Embed.cmake
  file(GLOB_RECURSE embed_files LIST_DIRECTORIES false RELATIVE "${DIR}" "${DIR}/*")
  list(SORT embed_files)
  set(arrays "")
  set(table "")
  set(i 0)
  foreach(rel IN LISTS embed_files)
    file(READ "${DIR}/${rel}" hex HEX)
    string(LENGTH "${hex}" hexlen)
    math(EXPR size "${hexlen} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    # Short lines keep the generated file pleasant for editors and diff tools.
    string(REPEAT "0x..," 24 line)
    string(REGEX REPLACE "(${line})" "\\1\n" bytes "${bytes}")
    string(APPEND arrays "alignas(16) const unsigned char data${i}[] = {\n${bytes}0x00};\n")
    string(REPLACE "\\" "\\\\" crel "${rel}")
    string(REPLACE "\"" "\\\"" crel "${crel}")
    string(APPEND table "    {\"${crel}\", {reinterpret_cast<const char*>(data${i}), ${size}}},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  if(i EQUAL 0)
    set(table "    {{}, {}},\n")
    set(count 0)
  else()
    set(count ${i})
  endif()
  file(WRITE "${OUT}.tmp" "// Generated from the files of one folder; do not edit.
#include \"embedded/${NAME}.hpp\"

#include <algorithm>

namespace ${NAMESPACE} {
namespace {

${arrays}
const File table[] = {
${table}};

}  // namespace

std::span<const File> files() { return {table, ${count}}; }

const File* find(std::string_view path) {
  auto all = files();
  auto it = std::lower_bound(all.begin(), all.end(), path,
                             [](const File& f, std::string_view p) { return f.path < p; });
  return it != all.end() && it->path == path ? &*it : nullptr;
}

}  // namespace ${NAMESPACE}
")
  # Only touch the output when it changed, so an unchanged folder recompiles nothing.
  file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUT}.tmp")
  return()
endif()

set(ORVALENT_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

function(orvalent_embed target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "NAME;DIR;NAMESPACE" "")
  if(NOT arg_NAME OR NOT arg_DIR OR NOT arg_NAMESPACE)
    message(FATAL_ERROR "orvalent_embed(${target}): NAME, DIR and NAMESPACE are required")
  endif()
  get_filename_component(dir "${arg_DIR}" ABSOLUTE)
  set(root "${CMAKE_CURRENT_BINARY_DIR}/embed/${target}")
  set(header "${root}/embedded/${arg_NAME}.hpp")
  set(source "${root}/embedded/${arg_NAME}.cpp")

  file(GLOB_RECURSE inputs LIST_DIRECTORIES false CONFIGURE_DEPENDS "${dir}/*")
  file(CONFIGURE OUTPUT "${header}" CONTENT "// Generated: the files of one folder, compiled into the program.
#pragma once
#include <span>
#include <string_view>

namespace ${arg_NAMESPACE} {

struct File {
  std::string_view path;  // relative, \"/\"-separated
  std::string_view data;
};

// Sorted by path.
std::span<const File> files();
// The file at path, or nullptr.
const File* find(std::string_view path);

}  // namespace ${arg_NAMESPACE}
")

  add_custom_command(
    OUTPUT "${source}"
    COMMAND "${CMAKE_COMMAND}" "-DDIR=${dir}" "-DOUT=${source}" "-DNAME=${arg_NAME}"
            "-DNAMESPACE=${arg_NAMESPACE}" -P "${ORVALENT_EMBED_SCRIPT}"
    DEPENDS ${inputs} "${ORVALENT_EMBED_SCRIPT}"
    COMMENT "Embedding ${arg_DIR} as ${arg_NAME}"
    VERBATIM)
  target_sources(${target} PRIVATE "${source}" "${header}")
  target_include_directories(${target} PUBLIC "${root}")
endfunction()
