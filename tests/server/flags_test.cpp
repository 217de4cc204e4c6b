/*
 * Checks the server's command line: what parseFlags accepts, what it stores in the config, and the
 * exact words it uses to refuse. Arguments are read from left to right, so which of two problems
 * is reported depends on their order, and --help ends the reading early. The usage text is
 * compared word for word, and the names in the flag table are compared with the entries of the
 * manual page. A new or renamed flag therefore needs changes in the usage text here and in the
 * manual page as well.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "flags.hpp"
#include "support/man_page.hpp"

namespace orvalent::server {
namespace {

// 65 characters, each of two bytes.
const std::string kTooLong = [] {
  // One character over the limit of 64. It is a constant and not a temporary in the table, because
  // the rows hold string_views that must still be valid when parseFlags reads them.
  std::string s;
  for (int i = 0; i < 65; ++i) s += "\xc3\xa9";
  return s;
}();

// A flag that takes no value is unknown once it has an "=", and the message then quotes the whole
// argument. A word with a single dash, other than -h, counts as a stray argument. Numbers must be
// plain digits within the range, so 1e3 is refused. The last rows show that --version does not
// excuse later mistakes, nor a --tls-key without its --tls-cert.
TEST(Flags, RejectedWithTheseWords) {
  struct Case {
    // Views of the literals in the table, or of kTooLong; none of them owns its text.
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
      {{"--name", std::string_view("a\nb")}, "--name: control characters are not allowed"},
      {{"--location", "\x7f"}, "--location: control characters are not allowed"},
      {{"--name", "\xc2\x9b"}, "--name: control characters are not allowed"},  // C1 CSI
      {{"--location", "caf\xe9"}, "--location: not valid UTF-8"},
      {{"--name", "\xc0\xaf"}, "--name: not valid UTF-8"},  // overlong "/"
      {{"--name", "\xed\xa0\x80"}, "--name: not valid UTF-8"},  // a surrogate
      {{"--location", std::string_view(kTooLong)}, "--location: longer than 64 characters"},
      {{"--peer", "ftp://host"}, R"(--peer: "ftp://host" is not an address like https://host:port)"},
      {{"--peer", "https://host/path"}, R"(--peer: "https://host/path" is not an address like https://host:port)"},
      {{"--peer", "https://user@host"}, R"(--peer: "https://user@host" is not an address like https://host:port)"},
      {{"--peer="}, R"(--peer: "" is not an address like https://host:port)"},
      {{"--announce-seconds", "0"}, R"(--announce-seconds: "0" is not a number from 1 to 3600)"},
      {{"--announce-seconds", "3601"}, R"(--announce-seconds: "3601" is not a number from 1 to 3600)"},
      {{"--version", "--bogus"}, R"(unknown flag "--bogus")"},
      {{"--bogus", "--help"}, R"(unknown flag "--bogus")"},
      {{"--version", "--tls-key", "k.pem"}, "--tls-cert and --tls-key go together"},
  };
  for (const auto& c : cases) {
    auto f = parseFlags(c.args);
    // Stops at the first row that is wrongly accepted, as there would be no message to compare.
    ASSERT_FALSE(f) << c.args[0];
    EXPECT_EQ(f.error().message(), c.error) << c.args[0];
  }
}

// Once --help is met, nothing after it is read and the check that --tls-cert and --tls-key go
// together is not made, so a bogus flag behind it does no harm. --version is only noted while
// reading goes on, so a later --help still replaces it.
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
    // The action alone is compared; the config read along the way is not looked at.
    EXPECT_EQ(f->action, c.action) << c.args[0];
  }
}

TEST(Flags, AValueIsTakenAsItIs) {
  // --listen takes the next argument whatever it looks like, here "--db". In --db=a=b only the
  // first "=" separates name from value. An empty certificate and an empty key are accepted as a
  // pair.
  auto f = parseFlags({"--listen", "--db", "--db=a=b", "--tls-cert", "", "--tls-key="});
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->config.listen, "--db");
  EXPECT_EQ(f->config.db, "a=b");
  EXPECT_EQ(f->config.tlsCert, "");
  EXPECT_EQ(f->config.tlsKey, "");
  // An empty --listen gets through, unlike an empty --db or --peer. The parser does not judge the
  // addresses here; Server::start is what refuses a malformed one.
  auto empty = parseFlags({"--listen="});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->config.listen, "");
}

TEST(Flags, HowTheServerIsListed) {
  // The counterpart of kTooLong: exactly 64 characters pass although they take 192 bytes, so the
  // limit cannot be one on bytes.
  std::string longest;
  for (int i = 0; i < 64; ++i) longest += "\xe2\x82\xac";  // 64 euro signs, 192 bytes
  auto f = parseFlags({"--name", "Test point 1", "--location", "Frankfurt, DE", "--peer", "HTTPS://b.example:8443/",
                       "--peer=http://a.example", "--announce-seconds", "1"});
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->config.name, "Test point 1");
  EXPECT_EQ(f->config.location, "Frankfurt, DE");
  // Peers are stored in a normal form, with the scheme in lower case and the final slash removed.
  // Both ways of writing the flag add to the same list, in the order given.
  EXPECT_EQ(f->config.peers, (std::vector<std::string>{"https://b.example:8443", "http://a.example"}));
  EXPECT_EQ(f->config.announceEvery, std::chrono::seconds(1));
  // Text beyond ASCII is allowed in a location: an ü, and a flag emoji that is made of two
  // characters.
  auto longText = parseFlags({"--name", longest, "--location", "Z\xc3\xbcrich \xf0\x9f\x87\xa8\xf0\x9f\x87\xad"});
  ASSERT_TRUE(longText) << longText.error().message();
  EXPECT_EQ(longText->config.name, longest);

  // With no arguments at all, parsing succeeds and leaves the defaults.
  auto defaults = parseFlags({});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->config.name, "");  // the hostname, once running
  EXPECT_EQ(defaults->config.location, "");
  EXPECT_TRUE(defaults->config.peers.empty());
  EXPECT_EQ(defaults->config.announceEvery, std::chrono::seconds(20));

  std::vector<std::string> many;
  // Runs from 0 to 100 inclusive, which makes 101 peers, one too many, and 202 arguments.
  for (int i = 0; i <= 100; ++i) {
    many.push_back("--peer");
    many.push_back("http://p" + std::to_string(i) + ".example");
  }
  // Made only after the loop, because growing the vector could move the strings and leave the
  // views dangling.
  std::vector<std::string_view> args(many.begin(), many.end());
  auto tooMany = parseFlags(args);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().message(), "--peer: at most 100 servers");
  // Keeps the first 200 arguments, which are 100 whole pairs of flag and address, so the limit
  // itself is allowed.
  args.resize(200);
  auto enough = parseFlags(args);
  ASSERT_TRUE(enough) << enough.error().message();
  EXPECT_EQ(enough->config.peers.size(), 100u);
}

// The defaults are spelled out in this text, so changing one means changing it here too. Two of
// the numbers can be checked: 257 is 2 x 128 + 1, and 86460 seconds is one minute more than the
// longest duration a Result may have.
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
            "  --name text              name of this server in the server list (default: the hostname)\n"
            "  --location text          its place in the server list, such as \"Frankfurt, DE\"\n"
            "  --peer url               another server for the server list, by its public address;\n"
            "                           repeated, it adds servers (at most 100)\n"
            "  --announce-seconds n     on a shared PostgreSQL store, how often this server renews its\n"
            "                           entry in the server list; one not renewed for three times\n"
            "                           this is left out (default 20)\n"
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
  // flagTable needs a Command to be built on; nothing is parsed into it here.
  Command cmd;
  std::set<std::string> names;
  auto table = flagTable(cmd);
  for (const auto& f : table.flags()) names.insert(f.name);
  // Two sets are compared, so a flag without an entry fails, and so does an entry whose flag is
  // gone.
  EXPECT_EQ(testing::manPageFlags(ORVALENT_MAN_DIR "/orvalent-server.1"), names);
}

}  // namespace
}  // namespace orvalent::server
