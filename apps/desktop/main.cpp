// orvalent-desktop: the speed-test window.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app.hpp"
#include "orvalent/base/paths.hpp"
#ifdef _WIN32
#include "orvalent/base/windows_text.hpp"
#endif
#include "shell/overlay.hpp"
#include "shell/run_shell.hpp"

using namespace orvalent;
using namespace orvalent::desktop;

int main(int argc, char** argv) {
  auto files = pageFiles();
  if (!files) {
    std::fprintf(stderr, "%s\n", files.error().message().c_str());
    return 1;
  }

  auto app = App::newApp();

  ShellOptions o;
  o.title = "Orvalent";
  o.width = 1040;
  o.height = 900;
  o.minWidth = 480;
  o.minHeight = 640;
  o.background = Colour{244, 245, 247, 255};
  o.open = [tree = std::move(*files)](std::string_view name) { return tree.open(name); };
  o.startPage = "index.html";
  o.bound = app;
  o.instanceId = "orvalent-desktop-7f3c2a9e";
#ifdef _WIN32
  // The narrow argv is in the system's code page; links and paths need all of Unicode.
  (void)argc;
  (void)argv;
  o.args = commandLineArgs();
#else
  o.args.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
#endif
  std::error_code ec;
  o.workingDir = pathToUtf8(std::filesystem::current_path(ec));
  o.startup = [app, args = o.args](std::shared_ptr<Shell> shell) { app->startup(std::move(shell), args); };
  o.shutdown = [app] { app->shutdown(); };
  o.secondInstance = [app](const Handover& h) { app->secondInstance(h); };

  auto ran = runShell(o);
  // A test still running when the window went stops before the program does.
  app->shutdown();
  app->finish();
  if (!ran) {
    std::fprintf(stderr, "%s\n", ran.error().message().c_str());
    return 1;
  }
  return 0;
}
