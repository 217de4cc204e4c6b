#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "orvalent/config/config.hpp"
#include "orvalent/results/result.hpp"

namespace orvalent::config {
namespace {

namespace fs = std::filesystem;

// Points the configuration folder at a fresh temporary folder.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("orvalent-config-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(dir);
  }
  fs::path file() const { return dir / "Orvalent" / "config.json"; }
  std::string read() const {
    std::ifstream in(file());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void write(const std::string& text) {
    fs::create_directories(file().parent_path());
    std::ofstream(file()) << text;
  }
  fs::path dir;
};

TEST_F(ConfigTest, FirstRunWritesDefaultsAndANewDevice) {
  Config c = loadConfig();
  EXPECT_EQ(c.path, file().string());
  EXPECT_EQ(c.Settings, client::DefaultSettings());
  EXPECT_EQ(c.Device.size(), 22u);
  EXPECT_TRUE(results::ValidDevice(c.Device));
  EXPECT_EQ(read(), "{\n  \"settings\": {\n    \"server\": \"http://localhost:8080\",\n    \"ping\": true,\n"
                    "    \"jitter\": true,\n    \"down\": true,\n    \"up\": true,\n    \"udp\": true,\n"
                    "    \"proto\": \"http\",\n    \"streams\": 8,\n    \"duration\": 10,\n    \"unlimited\": false,\n"
                    "    \"mode\": \"sequential\",\n    \"udpRate\": 50,\n    \"udpSize\": 200,\n"
                    "    \"udpTarget\": \"\"\n  },\n  \"device\": \"" +
                        c.Device + "\"\n}");
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
  EXPECT_EQ(loadConfig().Device, c.Device);
}

TEST_F(ConfigTest, InvalidDevicesAreReplacedAndValidOnesKeptWithoutRewriting) {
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
    std::string text = R"({"SETTINGS":{"server":"https://mine.test","streams":3},"Device":")" + c.device + "\"}";
    write(text);
    Config cfg = loadConfig();
    EXPECT_EQ(cfg.Settings.Server, "https://mine.test");
    EXPECT_EQ(cfg.Settings.Streams, 3);  // loaded as stored, not normalised
    EXPECT_EQ(cfg.Settings.Duration, 10);
    if (c.kept) {
      EXPECT_EQ(cfg.Device, c.device);
      EXPECT_EQ(read(), text);
    } else {
      EXPECT_EQ(cfg.Device.size(), 22u) << c.device;
      EXPECT_NE(read().find("\"server\": \"https://mine.test\""), std::string::npos);
      EXPECT_NE(read().find(cfg.Device), std::string::npos);
    }
  }
}

TEST_F(ConfigTest, BrokenFilesFallBackToDefaults) {
  for (std::string text : {"not json", "[]", R"({"settings":{"streams":"many"}})", R"({"settings":7})"}) {
    write(text);
    Config cfg = loadConfig();
    EXPECT_EQ(cfg.Settings.Server, "http://localhost:8080") << text;
    EXPECT_TRUE(results::ValidDevice(cfg.Device));
  }
}

TEST_F(ConfigTest, SaveWithoutAPathWritesNothing) {
  Config c;
  EXPECT_TRUE(c.save().has_value());
  unsetenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  std::string saved = home ? home : "";
  unsetenv("HOME");
  EXPECT_FALSE(userConfigDir().has_value());
  Config noFolder = loadConfig();
  EXPECT_TRUE(noFolder.path.empty());
  EXPECT_EQ(noFolder.Device.size(), 22u);
  if (!saved.empty()) setenv("HOME", saved.c_str(), 1);
}

TEST_F(ConfigTest, AFailedSaveLeavesTheOldFile) {
  Config c = loadConfig();
  std::string before = read();
  fs::create_directories(file().string() + ".tmp");  // the temporary file cannot be opened
  c.Settings.Server = "https://changed.test";
  EXPECT_FALSE(c.save().has_value());
  EXPECT_EQ(read(), before);
}

TEST(Device, NewIdentifiersUseTheAlphabet) {
  for (int i = 0; i < 100; ++i) {
    auto d = newDevice();
    ASSERT_EQ(d.size(), 22u);
    ASSERT_TRUE(results::ValidDevice(d)) << d;
  }
  EXPECT_NE(newDevice(), newDevice());
}

}  // namespace
}  // namespace orvalent::config
