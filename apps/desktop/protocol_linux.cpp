/*
 * Makes the running program the handler of its link scheme for the current user, through two
 * files. registerProtocol finds the executable and the user's data and configuration folders, and
 * registerProtocolAt then writes a desktop entry and names it in mimeapps.list. The entry goes
 * first, so a failure there leaves the list of defaults as it was. Both files go through
 * writeAtomically, and each step hands its error to the caller.
 */
#include "protocol.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <glib.h>
#include <unistd.h>

namespace orvalent::desktop {

namespace fs = std::filesystem;

namespace {

constexpr const char* mimeType = "x-scheme-handler/orvalent";

// Quotes a path for an Exec line: the quoting rules of desktop entries, then
// "%" doubled for the field codes, then the escaping of key-file values.
Expected<std::string> execArgument(const std::string& path) {
  // Two passes, because the value is unescaped twice when read: as a key-file string, then as a
  // quoted argument. For /opt/a$b% the first pass gives "/opt/a\$b%%" and the second doubles the
  // backslash, "/opt/a\\$b%%". A backslash in the path ends up as four.
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '\n' || c == '\r' || c == '\0') return fail("the program path cannot be written to a desktop entry");
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

Expected<void> writeAtomically(const fs::path& file, const std::string& text) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return fail("mkdir " + file.parent_path().string() + ": " + ec.message());
  GError* err = nullptr;
  // GLib writes a temporary file and renames it over the target, so a reader finds the old text or
  // the new, not half of it.
  if (!g_file_set_contents(file.c_str(), text.data(), static_cast<gssize>(text.size()), &err)) {
    std::string msg = err->message;
    g_error_free(err);
    return fail(msg);
  }
  return {};
}

struct KeyFileFree {
  void operator()(GKeyFile* k) const { g_key_file_free(k); }
};

Expected<void> makeDefault(const fs::path& list) {
  std::unique_ptr<GKeyFile, KeyFileFree> kf(g_key_file_new());
  GError* err = nullptr;
  // A missing file is no error: the key file stays empty and is written as a new one. Keeping
  // comments matters because the whole file is written back.
  if (!g_key_file_load_from_file(kf.get(), list.c_str(), static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS), &err)) {
    bool missing = g_error_matches(err, G_FILE_ERROR, G_FILE_ERROR_NOENT);
    std::string msg = err->message;
    g_error_free(err);
    // A file we cannot read is the user's: leave it alone.
    if (!missing) return fail(list.string() + ": " + msg);
  }
  g_key_file_set_string(kf.get(), "Default Applications", mimeType, linkHandlerId);

  gsize n = 0;
  gchar** added = g_key_file_get_string_list(kf.get(), "Added Associations", mimeType, &n, nullptr);
  // Our entry goes first and the others keep their order; skipping our own id stops it piling up
  // at each start. When the key is absent, n stays 0 and the list is just ours.
  std::vector<const gchar*> ids{linkHandlerId};
  for (gsize i = 0; i < n; ++i) {
    if (std::strcmp(added[i], linkHandlerId) != 0) ids.push_back(added[i]);
  }
  g_key_file_set_string_list(kf.get(), "Added Associations", mimeType, ids.data(), ids.size());
  // ids points into added, so this must come after the list has been set.
  g_strfreev(added);

  gsize len = 0;
  gchar* data = g_key_file_to_data(kf.get(), &len, nullptr);
  std::string text(data, len);
  g_free(data);
  return writeAtomically(list, text);
}

std::string home() {
  const char* h = std::getenv("HOME");
  return h != nullptr ? h : "";
}

std::string xdgDir(const char* var, const char* fallback) {
  // A relative value counts as unset. With HOME=/home/u the data folder is then
  // /home/u/.local/share; an empty result means there is no home either.
  if (const char* v = std::getenv(var); v != nullptr && v[0] == '/') return v;
  std::string h = home();
  return h.empty() ? "" : h + "/" + fallback;
}

}  // namespace

Expected<std::string> linkHandlerEntry(const std::string& exe) {
  ORV_TRY_ASSIGN(auto exec, execArgument(exe));
  // The %u is added after the quoting, so its percent sign stays single and the desktop puts the
  // link there.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Orvalent\n"
         "Comment=Orvalent speed test\n"
         "Exec=" + exec + " %u\n"
         "Icon=orvalent-desktop\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "MimeType=" + std::string(mimeType) + ";\n";
}

Expected<void> registerProtocolAt(const std::string& exe, const std::string& dataHome, const std::string& configHome) {
  ORV_TRY_ASSIGN(auto entry, linkHandlerEntry(exe));
  ORV_TRY(writeAtomically(fs::path(dataHome) / "applications" / linkHandlerId, entry));
  return makeDefault(fs::path(configHome) / "mimeapps.list");
}

Expected<void> registerProtocol() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("finding the program: " + ec.message());
  std::string data = xdgDir("XDG_DATA_HOME", ".local/share");
  std::string config = xdgDir("XDG_CONFIG_HOME", ".config");
  if (data.empty() || config.empty()) return fail("no home folder");
  return registerProtocolAt(exe.string(), data, config);
}

}  // namespace orvalent::desktop
