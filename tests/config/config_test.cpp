/*
 * Checks how the configuration file is created, read, repaired and replaced on disk. The fixture
 * gives every test an empty place of its own, so the first loadConfig has to create the folders,
 * the file and a device identifier. Later tests plant files by hand, load them, and compare the
 * outcome with the raw text on disk. The last ones fork children whose saves fail or are killed
 * midway, and require a complete file afterwards; they need a process with a single thread.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "orvalent/base/paths.hpp"
#include "orvalent/base/random.hpp"
#include "orvalent/config/config.hpp"
#include "orvalent/results/result.hpp"
#include "support/env.hpp"

namespace orvalent::config {
namespace {

namespace fs = std::filesystem;

// Points the configuration folder at a fresh temporary folder.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random part keeps parallel runs of the same test out of each other's folder.
    dir = fs::temp_directory_path() / ("orvalent-config-" + randomIdAlways(8) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The folder is only cleared and not created, because the tests of a first start rely on
    // loadConfig making it.
    fs::remove_all(dir);
#ifdef _WIN32
    // The known folder follows no variable.
    overrideConfigDir(pathToUtf8(dir));
#else
    orvalent::testing::setEnv("XDG_CONFIG_HOME", dir.string());
#endif
  }
  void TearDown() override {
    // Undone on every platform, since one test sets the override outside Windows too. Left in
    // place, it would reach into the tests that follow.
    overrideConfigDir(std::nullopt);
    orvalent::testing::unsetEnv("XDG_CONFIG_HOME");
    fs::remove_all(dir);
  }
  fs::path file() const { return dir / "Orvalent" / "config.json"; }
  std::string read() const {
    std::ifstream in(file());
    std::stringstream ss;
    // A file that cannot be opened gives an empty string, which then fails the comparison in the
    // test.
    ss << in.rdbuf();
    return ss.str();
  }
  void write(const std::string& text) {
    fs::create_directories(file().parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so a load right
    // after it sees the whole text.
    std::ofstream(file()) << text;
  }
  std::set<std::string> folderNames() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(file().parent_path())) names.insert(e.path().filename().string());
    return names;
  }
  fs::path dir;
};

// The mask keeps the set-id and sticky bits along with the usual nine, so a stray one fails a
// comparison too.
fs::perms modeOf(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

#ifndef _WIN32
// fork() copies only the calling thread: the tests that fork need a process without others.
std::size_t threadCount() {
  // Linux lists one entry per thread of the process in this folder.
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// Runs fn in a child process and returns its wait status; fn's value is the exit code.
int inChild(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  // _exit skips the exit handlers, static destructors and stdio flushing, which in a forked child
  // would work on copies of the parent's state.
  if (pid == 0) ::_exit(fn());
  // If waitpid fails the value stays -1, which WIFEXITED does not take for a normal exit.
  int status = -1;
  ::waitpid(pid, &status, 0);
  return status;
}
#endif

TEST_F(ConfigTest, FirstRunWritesDefaultsAndANewDevice) {
  Config c = loadConfig();
  EXPECT_EQ(c.path, file().string());
  EXPECT_EQ(c.settings, client::defaultSettings());
  EXPECT_EQ(c.device.size(), 22u);
  EXPECT_TRUE(results::validDevice(c.device));
  // Pins the exact layout: member order, two-space indent and no newline at the end.
  EXPECT_EQ(read(), "{\n  \"settings\": {\n    \"server\": \"http://localhost:8080\",\n    \"ping\": true,\n"
                    "    \"jitter\": true,\n    \"down\": true,\n    \"up\": true,\n    \"udp\": true,\n"
                    "    \"proto\": \"http\",\n    \"streams\": 8,\n    \"duration\": 10,\n    \"unlimited\": false,\n"
                    "    \"mode\": \"sequential\",\n    \"udpRate\": 50,\n    \"udpSize\": 200,\n"
                    "    \"udpTarget\": \"\"\n  },\n  \"device\": \"" +
                        c.device + "\"\n}");
  EXPECT_EQ(c.warning, "");
  EXPECT_EQ(folderNames(), std::set<std::string>{"config.json"});  // no temporary file left behind
  // A second load must find the identifier on disk and not make up another.
  EXPECT_EQ(loadConfig().device, c.device);
}

TEST_F(ConfigTest, NewFoldersArePrivateExistingOnesKeepTheirModeAndTheFileIsTheUsersOnly) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no POSIX modes: the folder below %AppData% inherits its owner-only access";
#endif
  Config c = loadConfig();
  EXPECT_EQ(modeOf(dir), fs::perms::owner_all);
  EXPECT_EQ(modeOf(file().parent_path()), fs::perms::owner_all);
  EXPECT_EQ(modeOf(file()), fs::perms::owner_read | fs::perms::owner_write);

  // An unusual mode, so that a save which reset the folder to its own default would be noticed.
  auto mine = static_cast<fs::perms>(0751);
  fs::permissions(file().parent_path(), mine);
  fs::permissions(file(), static_cast<fs::perms>(0644));
  c.settings.streams = 4;
  ASSERT_TRUE(c.save().has_value());
  EXPECT_EQ(modeOf(file().parent_path()), mine);
  // The save has to bring the file back from 0644 to 0600, while the folder around it keeps 0751.
  EXPECT_EQ(modeOf(file()), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(loadConfig().settings.streams, 4);
}

TEST_F(ConfigTest, InvalidDevicesAreReplacedAndValidOnesKeptWithoutRewriting) {
  // Identifiers of 16 and 32 characters (3 + 29) are kept and one of 33 is not. The one with the
  // hyphen has 17, so its length is fine and the character is what rules it out.
  struct Case {
    std::string device;
    bool kept;
  } cases[] = {{"abc", false},
               {std::string(33, 'a'), false},
               {"abcdefgh-ijklmnop", false},
               {"", false},
               {std::string(16, 'Z'), true},
               {"aB3" + std::string(29, '9'), true}};
  for (const auto& c : cases) {
    // The member names are spelled in other cases than the ones a save writes, and must still be
    // found.
    std::string text = R"({"SETTINGS":{"server":"https://mine.test","streams":3},"Device":")" + c.device + "\"}";
    write(text);
    Config cfg = loadConfig();
    EXPECT_EQ(cfg.settings.server, "https://mine.test");
    EXPECT_EQ(cfg.settings.streams, 3);  // loaded as stored, not normalised
    // The file has no duration, so the default fills it in.
    EXPECT_EQ(cfg.settings.duration, 10);
    if (c.kept) {
      EXPECT_EQ(cfg.device, c.device);
      // A byte for byte match shows that a load with nothing to repair does not rewrite the file,
      // not even to tidy its spelling.
      EXPECT_EQ(read(), text);
    } else {
      EXPECT_EQ(cfg.device.size(), 22u) << c.device;
      // Replacing the identifier rewrites the file in the standard layout, and the user's own
      // settings have to survive that.
      EXPECT_NE(read().find("\"server\": \"https://mine.test\""), std::string::npos);
      EXPECT_NE(read().find(cfg.device), std::string::npos);
    }
  }
}

TEST_F(ConfigTest, UnreadableFilesAreMovedAsideOnceAndFilesWithBadMembersKept) {
  const std::string lost = "Kept" + std::string(18, 'x');  // a valid identifier in a file that is not
  struct Case {
    std::string text;  // empty: a folder in the file's place
    std::string why;   // empty: the file parses and stays
  } cases[] = {
      {R"({"settings":{"server":"https://mine.test",},"device":")" + lost + "\"}", "json: invalid JSON text"},
      {"[\"" + lost + "\"]", "json: cannot read array as config"},
#ifdef _WIN32
      {"", "open "},  // a folder cannot be opened as a file there
#else
      {"", "Is a directory"},
#endif
      {R"({"settings":{"streams":"many"}})", ""},
      {R"({"settings":7})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fs::remove_all(dir);
    if (c.text.empty()) {
      // Creates config.json itself as a folder, so opening or reading it as a file fails.
      fs::create_directories(file());
    } else {
      write(c.text);
      // An earlier copy is already there: moving a file aside must replace it, and leaving the
      // file in place must not touch it.
      std::ofstream(file().string() + ".bad") << "an older one";
    }
    Config cfg = loadConfig();
    EXPECT_EQ(cfg.settings.server, "http://localhost:8080");
    EXPECT_TRUE(results::validDevice(cfg.device));
    // The identifier inside the damaged text looks valid, but nothing is salvaged from a file that
    // did not parse.
    EXPECT_NE(cfg.device, lost);
    // The text parses but a member has the wrong type, so defaults stand in without a warning.
    // These files hold no identifier either, which is why the file now contains a new one.
    if (c.why.empty()) {
      EXPECT_EQ(cfg.warning, "");
      EXPECT_EQ(slurp(file().string() + ".bad"), "an older one");
      EXPECT_NE(read().find(cfg.device), std::string::npos);
      continue;
    }
    EXPECT_EQ(cfg.warning.rfind("config.json could not be read (", 0), 0u) << cfg.warning;
    EXPECT_NE(cfg.warning.find(c.why), std::string::npos) << cfg.warning;
    EXPECT_NE(cfg.warning.find("; moved aside to " + file().string() + ".bad"), std::string::npos) << cfg.warning;
    // In the folder case the moved item is a folder, and there is no text to compare.
    if (!c.text.empty()) {
      EXPECT_EQ(slurp(file().string() + ".bad"), c.text);
    }
    // The new file holds the new identifier; a second start finds nothing wrong.
    EXPECT_NE(read().find(cfg.device), std::string::npos);
    Config again = loadConfig();
    EXPECT_EQ(again.warning, "");
    EXPECT_EQ(again.device, cfg.device);
    if (!c.text.empty()) {
      // The second start must not move anything aside again, which would overwrite the user's
      // damaged original with the new file.
      EXPECT_EQ(slurp(file().string() + ".bad"), c.text);
    }
  }
}

TEST_F(ConfigTest, AFolderNamedBeyondASCIIHoldsTheFile) {
  // UTF-8 inside; the system's wide names on Windows.
  std::string named = pathToUtf8(dir) + "/Bj\xc3\xb6rk \xe6\x97\xa5\xe6\x9c\xac";
  overrideConfigDir(named);
  Config c = loadConfig();
  // Compared as paths and not as strings, because the separators may differ between platforms.
  EXPECT_EQ(pathFromUtf8(c.path), pathFromUtf8(named) / "Orvalent" / "config.json");
  c.settings.streams = 3;
  ASSERT_TRUE(c.save().has_value());
  EXPECT_TRUE(fs::exists(pathFromUtf8(named) / "Orvalent" / "config.json"));
  EXPECT_EQ(loadConfig().settings.streams, 3);
  EXPECT_EQ(loadConfig().device, c.device);
}

TEST_F(ConfigTest, SaveWithoutAPathWritesNothing) {
  // A default Config has an empty path, and saving it counts as success.
  Config c;
  EXPECT_TRUE(c.save().has_value());
#ifdef _WIN32
  GTEST_SKIP() << "a Windows account always has its application-data folder";
#else
  orvalent::testing::unsetEnv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // Copied before the variable is removed, as the pointer from getenv need not stay valid after
  // that.
  std::string saved = home ? home : "";
  orvalent::testing::unsetEnv("HOME");
  EXPECT_FALSE(userConfigDir().has_value());
  // With neither variable set there is nowhere to store anything, yet the caller still gets a
  // usable Config with an identifier held in memory.
  Config noFolder = loadConfig();
  EXPECT_TRUE(noFolder.path.empty());
  EXPECT_EQ(noFolder.device.size(), 22u);
  if (!saved.empty()) orvalent::testing::setEnv("HOME", saved);
#endif
}

TEST_F(ConfigTest, AFailedWriteLeavesTheOldFileAndNoTemporaryOne) {
#ifdef _WIN32
  GTEST_SKIP() << "needs fork() and a file-size limit to make a write fail";
#else
  ASSERT_EQ(threadCount(), 1u);
  Config c = loadConfig();
  std::string before = read();
  c.settings.server = "https://changed.test";
  // A full disk, as far as the child can tell: writes past 16 bytes fail.
  int status = inChild([&] {
    // The limit applies to the child alone. With SIGXFSZ ignored, a write beyond it fails with an
    // error instead of killing the process.
    rlimit small{16, 16};
    ::signal(SIGXFSZ, SIG_IGN);
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return 2;
    auto saved = c.save();
    // Exit code 0 means the save failed in its write step, 1 that it succeeded or failed
    // elsewhere, and 2 that the limit could not be set.
    return !saved && saved.error().message().rfind("write ", 0) == 0 ? 0 : 1;
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read(), before);
  // A temporary file left behind by the failed save would show up as a second name.
  EXPECT_EQ(folderNames(), std::set<std::string>{"config.json"});
#endif
}

TEST_F(ConfigTest, AWriterKilledAtAnyMomentLeavesTheOldOrTheNewFile) {
#ifdef _WIN32
  GTEST_SKIP() << "needs fork() to kill a writer mid-save";
#else
  // Forks before anything could start a thread.
  ASSERT_EQ(threadCount(), 1u);
  Config a = loadConfig();
  Config b = a;
  b.device = newDevice();
  // The texts differ in length and content, so a file half overwritten in place would match
  // neither.
  b.settings.server = "https://a-longer-name-for-the-other-server.test:8443";
  b.settings.streams = 64;
  const std::string textA = *encodeConfig(a), textB = *encodeConfig(b);
  // The loop starts from content A on disk, and before has to agree with that.
  ASSERT_EQ(read(), textA);

  // Kills spread over about two saves, however long the disk takes to flush:
  // some before the first rename, some after it.
  using namespace std::chrono;
  auto started = steady_clock::now();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(a.save().has_value());
  // The longest delay is two and a half saves, kept between 20 and 200 ms: saves of 4 ms give 10,
  // raised to 20; saves of 20 ms give 50; saves of 100 ms give 250, cut to 200.
  auto oneSave = duration_cast<microseconds>(steady_clock::now() - started) / 4;
  // At least 20 ms: a freshly forked child (slower still under the
  // sanitizers) takes longer for its first save than the parent's took.
  std::uniform_int_distribution<long> delayUs(0, std::clamp<long>(5 * oneSave.count() / 2, 20000, 200000));

  std::random_device seeder;
  const unsigned seed = seeder();
  // Printed on failure, so the same series of delays can be drawn again.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const auto deadline = steady_clock::now() + seconds(60);
  std::string before = textA;
  int kills = 0, changed = 0;
  for (; kills < 200 && steady_clock::now() < deadline; ++kills) {
    // The child sends a byte through this pipe just before its first save, so the delay does not
    // include the time the fork takes.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child saves the other content first, so each save changes the file.
      const Config* order[2] = {before == textA ? &b : &a, before == textA ? &a : &b};
      ::close(ready[0]);
      if (::write(ready[1], "r", 1) != 1) ::_exit(4);
      // Runs until it is killed, alternating the two contents. An exit of its own, with 3 or 4, is
      // caught by the WIFSIGNALED check.
      for (unsigned i = 0;; ++i) {
        if (!order[i % 2]->save()) ::_exit(3);
      }
    }
    ::close(ready[1]);
    char r = 0;
    // Blocks until the child is ready. The parent has closed its writing end, so a child that died
    // early gives end of file here and not an endless wait.
    EXPECT_EQ(::read(ready[0], &r, 1), 1);
    ::close(ready[0]);
    // The delay picks the moment of the kill; it orders nothing.
    std::this_thread::sleep_for(microseconds(delayUs(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    // Once the child is reaped nobody writes any more, so the read below sees a settled state.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "kill " << kills << " status " << status;
    std::string after = read();
    ASSERT_TRUE(after == textA || after == textB) << "kill " << kills << " left " << after.size() << " bytes:\n"
                                                  << after;
    // Adds 1 when the content differs from the round before. It stays the same if the kill came
    // before the first rename, or after an even number of them.
    changed += after != before;
    before = after;
  }
  EXPECT_GE(kills, 50);
  EXPECT_GT(changed, 0);
  // Together with the check above, this shows that kills fell on both sides of a rename; with only
  // one kind the test would prove little.
  EXPECT_LT(changed, kills);
  Config last = loadConfig();
  EXPECT_EQ(last.warning, "");
  // The identifier has to belong to whichever content survived the last kill.
  EXPECT_EQ(last.device, before == textA ? a.device : b.device);
#endif
}

TEST(Device, NewIdentifiersUseTheAlphabet) {
  // A wrong character would turn up only by chance, so many identifiers are drawn.
  for (int i = 0; i < 100; ++i) {
    auto d = newDevice();
    ASSERT_EQ(d.size(), 22u);
    ASSERT_TRUE(results::validDevice(d)) << d;
  }
  EXPECT_NE(newDevice(), newDevice());
}

}  // namespace
}  // namespace orvalent::config
