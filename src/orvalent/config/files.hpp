#pragma once
// The configuration's file operations, one implementation per platform.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "orvalent/base/error.hpp"

namespace orvalent::config {

// Creates the missing folders of dir, private to the user where the system
// needs telling; folders that exist are left as they are.
Expected<void> makePrivateDirs(const std::filesystem::path& dir);

// Replaces file with text in one step that survives a crash: afterwards the
// file is the old one or the new one, never a mix or an empty file.
Expected<void> replaceFile(const std::filesystem::path& file, const std::string& text);

// The text of a file; nothing when there is no such file.
Expected<std::optional<std::string>> readFile(const std::filesystem::path& file);

// Renames from to to, replacing a file there.
void renameFile(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);

}  // namespace orvalent::config
