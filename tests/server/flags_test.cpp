#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "flags.hpp"
#include "support/man_page.hpp"

namespace orvalent::server {
namespace {

TEST(Flags, RejectedWithTheseWords) {
  struct Case {
    std::vector<std::string_view> args;
    std::string error;
  } cases[] = {
      {{"--bogus"}, R"(unknown flag "--bogus")"},
      {{"--bogus=1"}, R"(unknown flag "--bogus=1")"},
      {{"--"}, R"(unknown flag "--")"},
      {{"--help=yes"}, R"(unknown flag "--help=yes")"},
      {{"--version="}, R"(unknown flag "--version=")"},
      {{"stray"}, R"(unexpected argument "stray")"},
      {{"-x"}, R"(unexpected argument "-x")"},
      {{"-h=1"}, R"(unexpected argument "-h=1")"},
      {{"--listen"}, "--listen needs a value"},
      {{"--db", "x.db", "--max-db-mb"}, "--max-db-mb needs a value"},
      {{"--udp-port", "65536"}, R"(--udp-port: "65536" is not a number from 0 to 65535)"},
      {{"--udp-port=x"}, R"(--udp-port: "x" is not a number from 0 to 65535)"},
      {{"--udp-port="}, R"(--udp-port: "" is not a number from 0 to 65535)"},
      {{"--max-connections", "0"}, R"(--max-connections: "0" is not a number from 1 to 1000000)"},
      {{"--max-connections-per-ip=1e3"}, R"(--max-connections-per-ip: "1e3" is not a number from 1 to 1000000)"},
      {{"--max-transfer-seconds", "-1"}, R"(--max-transfer-seconds: "-1" is not a number from 1 to 31536000)"},
      {{"--max-saves-per-minute", "-1"}, R"(--max-saves-per-minute: "-1" is not a number from 0 to 1000000)"},
      {{"--max-db-mb", "1073741825"}, R"(--max-db-mb: "1073741825" is not a number from 1 to 1073741824)"},
      {{"--db="}, "--db needs a path or a postgres:// address"},
      {{"--public-url", "ftp://host"}, R"(--public-url: "ftp://host" is not an address like https://host:port)"},
      {{"--tls-cert", "c.pem"}, "--tls-cert and --tls-key go together"},
      {{"--version", "--bogus"}, R"(unknown flag "--bogus")"},
      {{"--bogus", "--help"}, R"(unknown flag "--bogus")"},
      {{"--version", "--tls-key", "k.pem"}, "--tls-cert and --tls-key go together"},
  };
  for (const auto& c : cases) {
    auto f = parseFlags(c.args);
    ASSERT_FALSE(f) << c.args[0];
    EXPECT_EQ(f.error().message(), c.error) << c.args[0];
  }
}

TEST(Flags, HelpEndsTheLineAndVersionDoesNot) {
  struct Case {
    std::vector<std::string_view> args;
    Command::Action action;
  } cases[] = {
      {{"--help"}, Command::Action::help},
      {{"-h"}, Command::Action::help},
      {{"--help", "--bogus"}, Command::Action::help},
      {{"--tls-cert", "c.pem", "--help"}, Command::Action::help},
      {{"--version", "--help"}, Command::Action::help},
      {{"--help", "--version"}, Command::Action::help},
      {{"--version"}, Command::Action::version},
      {{"--version", "--db", "x.db"}, Command::Action::version},
  };
  for (const auto& c : cases) {
    auto f = parseFlags(c.args);
    ASSERT_TRUE(f) << c.args[0] << ": " << f.error().message();
    EXPECT_EQ(f->action, c.action) << c.args[0];
  }
}

TEST(Flags, AValueIsTakenAsItIs) {
  auto f = parseFlags({"--listen", "--db", "--db=a=b", "--tls-cert", "", "--tls-key="});
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->config.listen, "--db");
  EXPECT_EQ(f->config.db, "a=b");
  EXPECT_EQ(f->config.tlsCert, "");
  EXPECT_EQ(f->config.tlsKey, "");
  auto empty = parseFlags({"--listen="});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->config.listen, "");
}

TEST(Flags, UsageText) {
  EXPECT_EQ(usage(),
            "usage: orvalent-server [flags]\n"
            "\n"
            "  --listen host:port[,host:port...]\n"
            "                           HTTP(S), WebSocket and UDP addresses (default 127.0.0.1:8080);\n"
            "                           [::] serves IPv6 and IPv4 unless an IPv4 address is named too;\n"
            "                           repeated, it adds addresses\n"
            "  --udp-port n             UDP port of the packet-loss echo service; 0 turns it off (default 5201)\n"
            "  --db path|address        result store: an SQLite file (default orvalent.db), or a\n"
            "                           postgres:// address of a PostgreSQL database that several\n"
            "                           servers may share\n"
            "  --public-url url         address clients reach this server at (default from --listen)\n"
            "  --tls-cert file          certificate chain (PEM); with --tls-key serves HTTPS and WSS\n"
            "  --tls-key file           private key (PEM)\n"
            "  --max-connections n      connections served at once (default 2048)\n"
            "  --max-connections-per-ip n\n"
            "                           connections one address may hold (default 512; a 128-stream\n"
            "                           test in both directions needs 257)\n"
            "  --max-transfer-seconds n longest WebSocket stream or HTTP transfer (default 86460)\n"
            "  --max-saves-per-minute n results one address may store per minute (default 30)\n"
            "  --max-db-mb n            size of the result store past which saves are refused with\n"
            "                           507 and reads go on (default 1024)\n"
            "  --help                   this text\n"
            "  --version                the version\n");
}

TEST(Flags, TheManualPageHasAnEntryForEveryFlag) {
  Command cmd;
  std::set<std::string> names;
  auto table = flagTable(cmd);
  for (const auto& f : table.flags()) names.insert(f.name);
  EXPECT_EQ(testing::manPageFlags(ORVALENT_MAN_DIR "/orvalent-server.1"), names);
}

}  // namespace
}  // namespace orvalent::server
