/*
 * Runs a real server on loopback ports the system picks and checks its HTTP, WebSocket, UDP and
 * TLS answers from the client's side. Most tests share a fixture that starts a server with default
 * settings; a test that needs other settings calls start again, which replaces that server and its
 * port. Requests go either through small helpers that make one request, or through raw connections
 * where the exact bytes, their order or the closing of the connection matter. The last tests cover
 * failed starts, the connection cap, stopping, and load from many or greedy clients.
 */
#include <gtest/gtest.h>
#include <algorithm>

#include <openssl/ssl.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "loopback.hpp"
#include "orvalent/base/json.hpp"
#include "orvalent/base/random.hpp"
#include "orvalent/results/result.hpp"
#include "orvalent/results/time.hpp"
#include "orvalent/udptest/wire.hpp"
#include "orvalent/version.hpp"
#include "server.hpp"
#include "support/tls_cert.hpp"

namespace orvalent::server {
namespace {

using namespace testing;

// SetUp has already started a default server when a test body begins. After another start,
// connections and port numbers taken from the old server are of no use, so tests open theirs
// afterwards.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(Config{}); }

  // Address, UDP port, database and thread count are overwritten here, whatever the caller's
  // Config says. A test that wants another number of I/O threads has to pass it as the second
  // argument; setting ioThreads in c has no effect.
  void start(Config c, int threads = 2) {
    // The old server goes first, because the new one opens the same database file. Results saved
    // before a restart are therefore in the file the next server opens.
    server_.reset();
    // Port 0 lets the system choose a free port, so tests can run side by side; the chosen one is
    // read back into port_ below.
    c.listen = "127.0.0.1:0";
    c.udpPort = 0;
    c.db = dir_.file("results.db");
    c.ioThreads = threads;
    auto s = Server::start(std::move(c));
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    port_ = server_->httpPort();
  }

  Reply get(const std::string& target) { return httpRequest(port_, "GET", target); }
  Reply post(const std::string& target, const std::string& body) { return httpRequest(port_, "POST", target, body); }

  // Members are destroyed in reverse order, so server_ is gone before the directory that holds its
  // database. Keep dir_ declared ahead of it.
  TempDir dir_;
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
};

// On text that does not parse, records a failure with the text and returns a default Json, so the
// test carries on instead of reading a value that is not there.
Json json(const std::string& text) {
  auto j = parseJson(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

// Nineteen letters and digits, a form the server accepts. The invalid cases further down are
// refused for being 5 or 33 characters long or for holding spaces.
const std::string device = "Dev1234567890abcdEF";

// Builds a result as a client would post it. The extra text is spliced in raw, so it must start
// with a comma; an empty dev leaves the device field out altogether. The id, created and server
// values are ones the server must replace with its own. The download figures agree with each
// other: 1175625000 bytes * 8 / 10 s = 940.5 Mbit/s.
std::string resultBody(const std::string& dev, const std::string& extra = "") {
  return R"({"id":"clientPicked","created":"2001-02-03T04:05:06Z","client":"cli","tests":["ping","down"],)"
         R"("proto":"http","port":8080,"streams":4,"durationSec":10,"mode":"sequential",)"
         R"("ping":{"median":12.5,"min":10,"max":15,"jitter":1.25,"samples":25},)"
         R"("download":{"mbps":940.5,"bytes":1175625000,"seconds":10,"series":[[0.5,900],[1,950]]},)"
         R"("server":"http://elsewhere")" +
         extra + (dev.empty() ? "" : R"(,"device":")" + dev + "\"") + "}";
}

// ---- plain endpoints ------------------------------------------------------

TEST_F(ServerTest, InfoNamesVersionClientAndUdpPort) {
  auto r = get("/api/info");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  auto j = json(r.body);
  EXPECT_EQ(j["version"], version);
  EXPECT_EQ(j["clientIp"], "127.0.0.1");
  EXPECT_TRUE(j["hostname"].is_string());
  EXPECT_EQ(j["udpPort"], server_->udpPort());
  EXPECT_NE(server_->udpPort(), 0);

  // With UDP off, both the server object and the info answer report port 0, which is how a client
  // can tell that there is no packet-loss test.
  Config off;
  off.udp = false;
  start(off);
  EXPECT_EQ(server_->udpPort(), 0);
  EXPECT_EQ(json(get("/api/info").body)["udpPort"], 0);
}

TEST_F(ServerTest, ListsItselfAndItsPeersByAddress) {
  Config c;
  c.publicUrl = "http://m.example:8080";
  c.name = "Middle";
  c.location = "Frankfurt, DE";
  // Out of order on purpose, with one address twice and this server's own among them. The expected
  // list has three entries sorted by address: a, m, z. The own entry keeps its configured name and
  // location, while the other two have empty ones.
  c.peers = {"https://z.example", "http://a.example:81", "https://z.example", "http://m.example:8080"};
  start(c);
  auto r = get("/api/servers");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("cache-control"), "max-age=5");
  // A peer with this server's own address is this server.
  EXPECT_EQ(r.body, R"({"servers":[{"url":"http://a.example:81","name":"","location":""},)"
                    R"({"url":"http://m.example:8080","name":"Middle","location":"Frankfurt, DE"},)"
                    R"({"url":"https://z.example","name":"","location":""}]})");
  auto info = json(get("/api/info").body);
  EXPECT_EQ(info["name"], "Middle");
  EXPECT_EQ(info["location"], "Frankfurt, DE");

  auto refused = post("/api/servers", "");
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(refused.header("allow"), "GET");

  // Without a name, the hostname; without a public address, the bound one.
  start(Config{});
  auto alone = json(get("/api/servers").body)["servers"];
  ASSERT_EQ(alone.size(), 1u);
  // The listed address must equal what the server object reports, since the bound port is not
  // known before the start.
  EXPECT_EQ(alone[0]["url"], server_->publicUrl());
  EXPECT_EQ(alone[0]["name"], json(get("/api/info").body)["hostname"]);
  EXPECT_EQ(alone[0]["location"], "");
}

TEST_F(ServerTest, PingIsTinyAndUncacheable) {
  // One connection for the three requests, so an answer that closed it or left bytes behind would
  // fail the next round.
  Conn c(port_);
  for (int i = 0; i < 3; ++i) {  // kept alive, as probes reuse one connection
    auto r = c.request("GET", "/api/ping?r=" + std::to_string(i));
    ASSERT_EQ(r.status, 200);
    EXPECT_LE(r.body.size(), 16u);
    EXPECT_NE(r.header("cache-control").find("no-store"), std::string::npos);
    EXPECT_NE(r.header("cache-control").find("no-cache"), std::string::npos);
  }
}

TEST_F(ServerTest, DownloadSendsExactlyTheBytesAsked) {
  Conn c(port_);
  // The last size is 3 MiB and 17 bytes, 3145745 in all. No block of a power-of-two length divides
  // it, so the answer has to stop partway through a copy.
  for (std::size_t n : {std::size_t{1}, std::size_t{1000}, std::size_t{3 << 20} + 17}) {
    auto r = c.request("GET", "/api/download?bytes=" + std::to_string(n) + "&r=abc");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-length"), std::to_string(n));
    EXPECT_EQ(r.body.size(), n);
    // The smaller answers are too short for this check: 1000 random bytes miss about five of the
    // 256 values on average, while 3 MiB miss none in practice.
    if (n > 1000) {
      std::set<char> distinct(r.body.begin(), r.body.end());
      EXPECT_EQ(distinct.size(), 256u);  // random, not a fill pattern
      // Longer than the shared block: the block over and over, whole across each of its ends.
      auto block = randomBlock();
      // Stays at n when the whole body matches. Otherwise it holds the first wrong offset, so a
      // failure is reported once, with its place, rather than once per byte.
      std::size_t firstWrong = n;
      for (std::size_t i = 0; i < n && firstWrong == n; ++i) {
        // The cast is needed because char may be signed: a body byte of 0x80 would compare as -128
        // against 128 in the block.
        if (static_cast<std::uint8_t>(r.body[i]) != block[i % block.size()]) firstWrong = i;
      }
      EXPECT_EQ(firstWrong, n);
    }
  }
}

TEST_F(ServerTest, DownloadRejectsSizesOutOfRange) {
  // Covers zero, one byte over 1 GiB, a sign, trailing letters, an empty value and a missing
  // parameter. The twenty nines exceed 64 bits, so a parser that wrapped around could take them
  // for a valid size.
  for (const std::string& q : std::vector<std::string>{"bytes=0", "bytes=1073741825", "bytes=-5", "bytes=12abc", "bytes=", "", "bytes=99999999999999999999"}) {
    auto r = get("/api/download?" + q);
    EXPECT_EQ(r.status, 400) << q;
  }
  // Exactly 1 GiB is still allowed. The test looks at the head alone, as fetching the body would
  // add nothing but time.
  Conn c(port_);
  c.send("GET /api/download?bytes=1073741824 HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = c.read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-length"), "1073741824");
}

TEST_F(ServerTest, UploadCountsAndDiscardsTheBody) {
  std::string body(5 << 20, 'x');
  auto r = post("/api/upload?r=1", body);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json(r.body)["bytes"], body.size());

  Conn c(port_);
  // Two chunks of 5 and 3 bytes must count as 8: the size lines and line ends are framing, not
  // body.
  c.send("POST /api/upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n");
  auto chunked = c.read();
  ASSERT_TRUE(chunked);
  EXPECT_EQ(json(chunked->body)["bytes"], 8);
  // A second request on the same connection shows that the closing zero chunk was consumed too;
  // leftovers would be read as the start of this request.
  EXPECT_EQ(c.request("GET", "/api/ping").status, 200);  // still usable

  // The body ends exactly where its length says: a pipelined request behind it is served.
  Conn pipelined(port_);
  std::string big(300000, 'y');
  // Body and next request go out in one send, so the server may find the GET already in its buffer
  // when it finishes the 300000 bytes. Dropping what lies beyond the body would lose the second
  // answer.
  pipelined.send("POST /api/upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big.size()) +
                 "\r\n\r\n" + big + "GET /api/ping HTTP/1.1\r\nHost: x\r\n\r\n");
  auto first = pipelined.read();
  ASSERT_TRUE(first);
  EXPECT_EQ(json(first->body)["bytes"], big.size());
  auto second = pipelined.read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "pong");
}

TEST_F(ServerTest, OversizedBodiesGet413) {
  {
    Conn c(port_);
    // No body follows, so the 413 has to come from the announced length alone, one byte over 1
    // GiB.
    c.send("POST /api/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741825\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
  }
  {
    // The client is still sending when the answer comes; it must not be lost to a reset.
    Conn c(port_);
    std::string body((1 << 20) + 1, ' ');
    // Results have a much lower bound than uploads: 1 MiB and one byte is refused here, while the
    // upload test above posts 5 MiB.
    c.send("POST /api/results HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    c.send(body);
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
  }
  {
    Conn c(port_);
    std::string chunk((1 << 20) + 1, '{');
    char size[32];
    // Chunk sizes are written in hexadecimal: 1048577 becomes 100001. As a chunked request
    // announces no total, the server can only notice the excess from the chunks themselves.
    std::snprintf(size, sizeof size, "%zx", chunk.size());
    c.send("POST /api/results HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) +
           "\r\n" + chunk + "\r\n0\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
  }
  // The three refusals must leave the server able to answer a new client.
  EXPECT_EQ(get("/api/ping").status, 200);
}

TEST_F(ServerTest, MalformedRequestsGet400AndTheServerCarriesOn) {
  struct Case {
    const char* what;
    std::string raw;
    int status;
  };
  // The huge header is the one case with a status of its own: its 9000-byte value gets 431, where
  // the others get 400.
  const std::vector<Case> cases = {
      {"garbage", "HELLO\r\n\r\n", 400},
      {"bad version", "GET / HTTX/1.1\r\n\r\n", 400},
      {"bad header", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
      {"bad length", "POST /api/upload HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"huge header", "GET / HTTP/1.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n", 431},
      {"absolute target", "GET http://example.com/ HTTP/1.1\r\nHost: x\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    // A new connection per case, because the server is expected to close it after the error; the
    // check at the end of the loop insists on that.
    Conn conn(port_);
    conn.send(c.raw);
    auto r = conn.read();
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    EXPECT_TRUE(conn.closedByPeer()) << c.what;
  }
  {
    Conn half(port_);
    half.send("GET /api/in");  // and then silence; other clients go on meanwhile
    EXPECT_EQ(get("/api/ping").status, 200);
  }
  // An unknown path gives 404, a known path with the wrong method 405.
  EXPECT_EQ(get("/api/nothing").status, 404);
  EXPECT_EQ(httpRequest(port_, "PUT", "/api/upload").status, 405);
  EXPECT_EQ(httpRequest(port_, "POST", "/api/info").status, 405);
}

// ---- result store -----------------------------------------------------------

TEST_F(ServerTest, SavedResultIsListedAndServedAsAPage) {
  auto saved = post("/api/results", resultBody(device));
  ASSERT_EQ(saved.status, 201) << saved.body;
  std::string id = json(saved.body)["id"];
  EXPECT_TRUE(results::validResultId(id)) << id;

  auto h = get("/api/history?device=" + device);
  ASSERT_EQ(h.status, 200);
  auto list = json(h.body);
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[0]["server"], server_->publicUrl());  // the server's, not the client's
  // The posted date is from 2001, so finding it here would mean that the client's clock had been
  // taken over.
  EXPECT_NE(list[0]["created"], "2001-02-03T04:05:06Z");
  auto created = results::parseRfc3339(list[0]["created"].get<std::string>());
  ASSERT_TRUE(created);
  EXPECT_EQ(created->offsetSeconds, 0);
  // Five minutes either way is loose enough for a slow machine and still rules out the posted
  // date.
  EXPECT_LT(std::abs(created->unixSeconds - results::Time::now().unixSeconds), 300);
  EXPECT_EQ(list[0]["download"]["mbps"], 940.5);

  auto page = get("/r/" + id);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.header("content-type").find("text/html"), std::string::npos);
  EXPECT_NE(page.body.find("940.5"), std::string::npos);

  // A well-formed but unknown id, the real id one character too long and too short, an escaped
  // path and an empty id all look alike to the caller: 404.
  for (const std::string& bad : std::vector<std::string>{"ZZZZZZZZZZ", id + "x", id.substr(0, 9), "..%2Fetc", ""}) {
    EXPECT_EQ(get("/r/" + bad).status, 404) << bad;
  }
}

TEST_F(ServerTest, NoteChangesShareTheSaveBudgetAndItsBodyBound) {
  Config c;
  // The budget of three is used up by the save, the accepted note and the oversized note. The
  // fourth change, a note that was fine before, gets 429, and so does a further save, which shows
  // that both kinds draw on one count.
  c.maxSavesPerMinute = 3;
  start(std::move(c));
  auto saved = post("/api/results", resultBody(device));
  ASSERT_EQ(saved.status, 201) << saved.body;
  auto answer = json(saved.body);
  std::string id = answer["id"];
  EXPECT_EQ(answer["server"], server_->publicUrl());
  auto put = [&](const std::string& body) { return httpRequest(port_, "PUT", "/api/note", body); };
  const std::string change = R"({"id":")" + id + R"(","device":")" + device + R"(","note":"on the café wifi"})";
  EXPECT_EQ(put(change).status, 204);
  EXPECT_EQ(put(std::string((1 << 20) + 1, ' ')).status, 413);  // counted too: the body was on its way
  auto refused = put(change);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "too many changes from this address; try again later");
  EXPECT_FALSE(refused.header("retry-after").empty());
  EXPECT_EQ(post("/api/results", resultBody(device)).status, 429);
  // Reading the page is not a change and still works with the budget spent. The accented letter
  // also checks that the note survives storage and display.
  auto page = get("/r/" + id);
  EXPECT_NE(page.body.find(">on the café wifi</p>"), std::string::npos);
}

TEST_F(ServerTest, HistoryIsNewestFirstAndClearingKeepsLinks) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto r = post("/api/results", resultBody(device));
    ASSERT_EQ(r.status, 201);
    ids.push_back(json(r.body)["id"]);
  }
  // This fourth result must not show up below, where the device's list still has three entries.
  ASSERT_EQ(post("/api/results", resultBody("")).status, 201);  // no device: stored, listed nowhere
  auto list = json(get("/api/history?device=" + device).body);
  ASSERT_EQ(list.size(), 3u);
  // The saves follow one another at once, so the order must hold even when creation times fall
  // within the same second. The last one saved, ids[2], comes first.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(list[i]["id"], ids[2 - i]);

  auto cleared = httpRequest(port_, "DELETE", "/api/history?device=" + device);
  EXPECT_EQ(cleared.status, 204);
  EXPECT_TRUE(cleared.body.empty());
  EXPECT_EQ(json(get("/api/history?device=" + device).body), Json::array());
  // Clearing takes the results out of the device's history, but their pages can still be opened by
  // link.
  for (const auto& id : ids) EXPECT_EQ(get("/r/" + id).status, 200);
}

TEST_F(ServerTest, InvalidResultsAndDevicesGet400WithTheReason) {
  struct Case {
    std::string body;
    std::string message;
  };
  std::string valid = resultBody(device);
  // Swaps the first occurrence of from in the valid body. The text must match resultBody to the
  // letter: if it is not found, replace throws out_of_range and the test ends there.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = valid;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const std::vector<Case> cases = {
      {with(R"("proto":"http")", R"("proto":"ftp")"), "invalid proto \"ftp\""},
      {with(R"("streams":4)", R"("streams":129)"), "invalid port or streams"},
      {with(R"("tests":["ping","down"])", R"("tests":["download"])"), "invalid test \"download\""},
      {R"({"proto":"http","mode":"sequential","port":1,"streams":1,"tests":["ping"]})", "result has no measurements"},
      {resultBody("short"), "invalid device"},
      {resultBody("has space in it 12345"), "invalid device"},
  };
  for (const auto& c : cases) {
    auto r = post("/api/results", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, c.message);
  }
  // Text that is not JSON, JSON that is not an object, and fields of the wrong type. The wording
  // of these answers is left open; there just has to be one.
  for (const std::string& bad : std::vector<std::string>{"not json", "[1,2]", R"({"port":"eighty"})", resultBody("", R"(,"device":7)")}) {
    auto r = post("/api/results", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_FALSE(r.body.empty());
  }
  // Device ids arrive URL-encoded: plus signs stand for spaces, and the fourth decodes to text
  // with a quote, spaces and an equals sign. Reading and clearing must refuse the same ids.
  for (const std::string& bad : std::vector<std::string>{"", "short", "has+space+in+it+12345", "a%27%20OR%201%3D1--aaaaaaaa", std::string(33, 'a')}) {
    EXPECT_EQ(get("/api/history?device=" + bad).status, 400) << bad;
    EXPECT_EQ(httpRequest(port_, "DELETE", "/api/history?device=" + bad).status, 400) << bad;
  }
  EXPECT_EQ(get("/api/history").status, 400);
}

// ---- page -----------------------------------------------------------------

TEST_F(ServerTest, BrowserPageOffersTheDesktopApp) {
  auto page = get("/");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.header("content-type").find("text/html"), std::string::npos);
  EXPECT_NE(page.body.find("Open in the desktop app"), std::string::npos);
  EXPECT_NE(page.body.find("app.js"), std::string::npos);
  auto script = get("/app.js");
  ASSERT_EQ(script.status, 200);
  EXPECT_NE(script.header("content-type").find("javascript"), std::string::npos);
  EXPECT_NE(script.body.find("orvalent://open?server="), std::string::npos);
  // A target that climbs out of the site's root is answered like a file that does not exist.
  EXPECT_EQ(get("/../CMakeLists.txt").status, 404);
  EXPECT_EQ(get("/nope.js").status, 404);
}

// ---- WebSocket ------------------------------------------------------------

TEST_F(ServerTest, WebSocketEchoReturnsEachMessageAsItCame) {
  WsClient ws(port_, "/ws?mode=echo");
  ASSERT_TRUE(ws.upgraded()) << ws.handshake().status;
  ASSERT_TRUE(ws.send(1, "p"));
  auto m = ws.read();
  EXPECT_EQ(m.opcode, 1);
  EXPECT_EQ(m.data, "p");
  // Runs through all 256 byte values, so it holds zeros and is not valid UTF-8. It must come back
  // unchanged and still marked binary (opcode 2), not as text (1).
  std::string bin(3000, '\0');
  for (std::size_t i = 0; i < bin.size(); ++i) bin[i] = static_cast<char>(i);
  ASSERT_TRUE(ws.send(2, bin));
  m = ws.read();
  EXPECT_EQ(m.opcode, 2);
  EXPECT_EQ(m.data, bin);
  // A message in pieces with a ping between: the pong comes first, then the message whole.
  ASSERT_TRUE(ws.send(1, "gr\xC3", false));
  // Control frames may come between the pieces of a message. The piece before ends in 0xC3, half
  // of a two-byte letter whose other half, 0xBC, opens the next piece, so the text can be checked
  // as UTF-8 only across the pieces.
  ASSERT_TRUE(ws.send(9, "between"));
  ASSERT_TRUE(ws.send(0, "\xBC\xC3\x9F" "e"));
  // Read frame by frame, since the order of pong (opcode 10) and message is the point here.
  auto f = ws.readFrame();
  EXPECT_EQ(f.opcode, 10);
  EXPECT_EQ(f.payload, "between");
  f = ws.readFrame();
  EXPECT_EQ(f.opcode, 1);
  EXPECT_TRUE(f.fin);
  EXPECT_EQ(f.payload, "gr\xC3\xBC\xC3\x9F" "e");
  // Many sent at once come back in order, up to a message of the limit.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(ws.send(1, std::to_string(i)));
  // 65536 bytes, the largest message the echo takes. It is sent before any of the 300 short
  // replies is read, so the server has to keep a queue in order.
  ASSERT_TRUE(ws.send(2, std::string(64 * 1024, 'L')));
  for (int i = 0; i < 300; ++i) ASSERT_EQ(ws.read().data, std::to_string(i));
  EXPECT_EQ(ws.read().data.size(), 64u * 1024);
  // One byte over the limit is refused with 1009.
  ASSERT_TRUE(ws.send(2, std::string(64 * 1024 + 1, 'L')));
  f = ws.readFrame();
  EXPECT_EQ(f.opcode, 8);
  // A close frame starts with its code as two bytes, high byte first: 0x03F1 is 1009, message too
  // big.
  EXPECT_EQ(f.payload, "\x03\xF1");
  EXPECT_TRUE(ws.conn().closedByPeer());
}

TEST_F(ServerTest, WebSocketEchoAnswersTheCloseAfterEveryMessageBeforeIt) {
  WsClient ws(port_, "/ws?mode=echo");
  ASSERT_TRUE(ws.upgraded());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ws.send(2, std::string(20000, static_cast<char>('a' + i))));
  // 0x03E8 is 1000, a normal close, followed by a reason. It is sent before any echo is read, so
  // 60000 bytes may still be on their way back; the reply must wait for them and carries the code
  // without the reason.
  ASSERT_TRUE(ws.send(8, std::string("\x03\xE8") + "bye"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ws.read().data, std::string(20000, static_cast<char>('a' + i)));
  auto f = ws.readFrame();
  EXPECT_EQ(f.opcode, 8);
  EXPECT_EQ(f.payload, "\x03\xE8");
  EXPECT_TRUE(ws.conn().closedByPeer());
}

TEST_F(ServerTest, WebSocketDownloadStreamsMegabyteMessages) {
  WsClient ws(port_, "/ws?mode=download");
  ASSERT_TRUE(ws.upgraded());
  // Writes run on from one message into the next: each must still be the block, whole.
  auto block = randomBlock();
  for (int i = 0; i < 5; ++i) {
    auto m = ws.read();
    EXPECT_EQ(m.opcode, 2);
    // Must stop the test on a mismatch: the comparison below reads as many bytes as the block has,
    // and a shorter message would be read past its end.
    ASSERT_EQ(m.data.size(), 1u << 20);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), reinterpret_cast<const std::uint8_t*>(m.data.data()))) << i;
  }
}

TEST_F(ServerTest, WebSocketDownloadAnswersPingsAndTheCloseBetweenWholeMessages) {
  WsClient ws(port_, "/ws?mode=download");
  ASSERT_TRUE(ws.upgraded());
  int messages = 0;
  // Data frames up to the first other one, each a whole 1 MiB message.
  auto next = [&] {
    WsClient::Frame f;
    for (f = ws.readFrame(); f.opcode == 2; f = ws.readFrame()) {
      EXPECT_TRUE(f.fin);
      EXPECT_EQ(f.payload.size(), 1u << 20);
      ++messages;
    }
    return f;
  };
  // The empty ping matters too: its pong must be empty, not missing or a repeat of the one before.
  for (std::string ping : {"one", "", "three"}) {
    ASSERT_TRUE(ws.send(9, ping));
    auto f = next();
    EXPECT_EQ(f.opcode, 10);
    EXPECT_EQ(f.payload, ping);
  }
  ASSERT_TRUE(ws.send(8, std::string("\x03\xE8") + "bye"));
  auto f = next();
  EXPECT_EQ(f.opcode, 8);
  EXPECT_EQ(f.payload, "\x03\xE8");
  EXPECT_TRUE(ws.conn().closedByPeer());
  // Without this, a server that sent no data at all would pass, as the checks inside next would
  // not have run.
  EXPECT_GT(messages, 0);
}

TEST_F(ServerTest, WebSocketUploadReportsRunningTotals) {
  WsClient ws(port_, "/ws?mode=upload");
  ASSERT_TRUE(ws.upgraded());
  std::string chunk(256 * 1024, 'u');
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(ws.send(2, chunk));
  ASSERT_TRUE(ws.send(1, "text counts too"));
  // Four chunks of 262144 bytes and 15 of text make 1048591. Text and binary messages go into the
  // same count.
  const std::int64_t want = 4 * 256 * 1024 + 15;
  std::int64_t last = 0;
  // How many reports come, and after which messages, is left to the server. The test asks that the
  // total does not go down and that it ends at the exact sum.
  while (last < want) {
    auto m = ws.read();
    ASSERT_EQ(m.opcode, 1);
    auto j = json(m.data);
    ASSERT_TRUE(j.contains("b")) << m.data;
    std::int64_t b = j["b"];
    EXPECT_GE(b, last);  // a running total
    last = b;
  }
  EXPECT_EQ(last, want);
}

TEST_F(ServerTest, WebSocketUploadAnswersPingsAndTheClose) {
  WsClient ws(port_, "/ws?mode=upload");
  ASSERT_TRUE(ws.upgraded());
  ASSERT_TRUE(ws.send(2, std::string(100000, 'u')));
  for (std::string ping : {"one", "", "three"}) {
    ASSERT_TRUE(ws.send(9, ping));
    WsClient::Frame f;
    // Totals may arrive at any point before the pong, so text frames are skipped until another
    // kind turns up.
    do f = ws.readFrame();
    while (f.opcode == 1);  // running totals
    EXPECT_EQ(f.opcode, 10);
    EXPECT_EQ(f.payload, ping);
  }
  ASSERT_TRUE(ws.send(1, "and text"));
  ASSERT_TRUE(ws.send(8, std::string("\x03\xE8") + "bye"));
  // The last total comes before the close reply, which carries the code back.
  std::string lastTotal;
  WsClient::Frame f;
  for (f = ws.readFrame(); f.opcode == 1; f = ws.readFrame()) lastTotal = f.payload;
  // 100000 bytes of binary and the 8 of "and text". The pings do not count, though two of them
  // carried data.
  EXPECT_EQ(lastTotal, R"({"b":100008})");
  EXPECT_EQ(f.opcode, 8);
  EXPECT_EQ(f.payload, "\x03\xE8");
  EXPECT_TRUE(ws.conn().closedByPeer());
}

TEST_F(ServerTest, WebSocketUploadAndDownloadCloseOnABrokenFrame) {
  struct Case {
    std::string frame;
    std::string code;
  };
  // The lengths are given explicitly because the second frame contains zero bytes, which would end
  // a plain literal early. The first announces one byte without a mask, which clients must use:
  // 0x03EA is 1002, protocol error. The second is masked with zeros and holds 0xC0 0x80, an
  // overlong form that UTF-8 forbids: 0x03EF is 1007.
  const std::vector<Case> cases = {
      {std::string("\x82\x01x", 3), "\x03\xEA"},                         // not masked
      {std::string("\x81\x82\0\0\0\0\xC0\x80", 8), "\x03\xEF"},  // text that is not UTF-8
  };
  for (std::string mode : {"upload", "download", "echo"}) {
    for (const auto& c : cases) {
      WsClient ws(port_, "/ws?mode=" + mode);
      ASSERT_TRUE(ws.upgraded());
      // A valid message first, so the bad frame meets a connection that is already at work in its
      // mode.
      ASSERT_TRUE(ws.send(2, std::string(1000, 'u')));
      // More data behind the broken frame must not cost the peer the close frame.
      ASSERT_TRUE(ws.conn().send(c.frame + std::string(1 << 20, 'z')));
      WsClient::Frame f;
      do f = ws.readFrame();
      while (f.opcode == 1 || f.opcode == 2);  // upload totals, download data, the echo
      EXPECT_EQ(f.opcode, 8) << mode;
      EXPECT_EQ(f.payload, c.code) << mode;
      EXPECT_TRUE(ws.conn().closedByPeer()) << mode;
    }
  }
}

TEST_F(ServerTest, WebSocketRefusesUnknownModesBeforeUpgrading) {
  // The mode is case-sensitive and has no default. A refusal is a plain 400, which a client can
  // read without speaking WebSocket.
  for (const std::string& target : std::vector<std::string>{"/ws?mode=chat", "/ws", "/ws?mode=ECHO"}) {
    WsClient ws(port_, target);
    EXPECT_EQ(ws.handshake().status, 400) << target;
  }
  EXPECT_EQ(get("/ws?mode=echo").status, 400);  // no upgrade asked for
}

// ---- UDP ------------------------------------------------------------------

std::vector<std::uint8_t> udpDatagram(udptest::Kind kind, std::uint64_t id, std::uint32_t seq, std::size_t size) {
  std::vector<std::uint8_t> d(size, 0x5A);
  // The send time depends on the sequence number, so an echo that mixed up two probes would show
  // in the header comparison.
  udptest::putHeader(d, {kind, id, seq, 1000 + seq});
  return d;
}

TEST_F(ServerTest, UdpEchoesProbesAndSummarisesThem) {
  UdpClient udp(server_->udpPort());
  const std::uint64_t id = 0x1122334455667788ull;
  // Malformed datagrams first: if any got an answer, it would arrive before the first echo.
  auto shortOne = udpDatagram(udptest::Kind::probe, id, 0, 30);
  auto foreign = udpDatagram(udptest::Kind::probe, id, 0, 64);
  foreign[0] = 'Z';
  auto echoKind = udpDatagram(udptest::Kind::echo, id, 0, 64);
  udp.send(shortOne);
  udp.send(foreign);
  udp.send(echoKind);

  // Sequence 2 comes twice and 3 after 4. That gives five distinct probes, one duplicate, one out
  // of order and a highest number of 4, the figures checked in the summary. Each echo is awaited
  // before the next probe is sent, so loopback cannot reorder them.
  for (std::uint32_t seq : {0u, 1u, 2u, 2u, 4u, 3u}) {
    auto probe = udpDatagram(udptest::Kind::probe, id, seq, 200);
    udp.send(probe);
    auto echo = udp.receive();
    ASSERT_TRUE(echo);
    ASSERT_EQ(echo->size(), 200u);
    auto h = udptest::parseHeader(*echo);
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, (udptest::Header{udptest::Kind::echo, id, seq, 1000 + seq}));
  }
  udp.send(udpDatagram(udptest::Kind::summaryRequest, id, 0, 200));
  auto s = udp.receive();
  ASSERT_TRUE(s);
  // The summary is shorter than the 200-byte request: a 28-byte header and four 4-byte counters
  // make 44.
  ASSERT_EQ(s->size(), 44u);
  auto h = udptest::parseHeader(*s);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->kind, udptest::Kind::summary);
  EXPECT_EQ(h->testId, id);
  EXPECT_EQ(udptest::getU32(&(*s)[28]), 5u);  // distinct probes
  EXPECT_EQ(udptest::getU32(&(*s)[32]), 1u);  // duplicates
  EXPECT_EQ(udptest::getU32(&(*s)[36]), 1u);  // out of order
  EXPECT_EQ(udptest::getU32(&(*s)[40]), 4u);  // highest sequence number
}

// ---- TLS ------------------------------------------------------------------

// Sends raw over TLS, trusting only the test certificate, and gives what came back
// up to the end of the response head plus n more bytes.
std::string tlsExchange(std::uint16_t port, const std::string& raw) {
  const auto& cert = orvalent::testing::testCert();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // With peer verification on, a certificate that does not check out makes SSL_connect fail.
  // Setting the host below ties that check to the name as well; the call before it merely sends
  // the name to the server.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_load_verify_locations(ctx, cert.certFile.c_str(), nullptr);
  Conn tcp(port);
  SSL* ssl = SSL_new(ctx);
  // The SSL object does not take over the descriptor: SSL_free leaves it open, and it stays with
  // tcp.
  SSL_set_fd(ssl, tcp.fd());
  SSL_set_tlsext_host_name(ssl, "localhost");
  SSL_set1_host(ssl, "localhost");
  std::string out;
  // When the handshake or the write fails, out stays empty, and the callers see that as a wrong
  // status line.
  if (SSL_connect(ssl) == 1 && SSL_write(ssl, raw.data(), static_cast<int>(raw.size())) > 0) {
    char buf[4096];
    int n;
    while (out.find("\r\n\r\n") == std::string::npos && (n = SSL_read(ssl, buf, sizeof buf)) > 0) out.append(buf, n);
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return out;
}

TEST_F(ServerTest, ServesHttpsAndWss) {
  const auto& cert = orvalent::testing::testCert();
  std::string keyFile = dir_.file("key.pem");
  // The temporary stream is closed at the end of this statement, so the key is fully on disk
  // before the server reads it.
  std::ofstream(keyFile) << cert.keyPem;
  Config c;
  c.tlsCert = cert.certFile;
  c.tlsKey = keyFile;
  start(c);
  EXPECT_EQ(server_->publicUrl(), "https://127.0.0.1:" + std::to_string(port_));

  std::string info = tlsExchange(port_, "GET /api/info HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(info.substr(0, 15), "HTTP/1.1 200 OK") << info;
  std::string ws = tlsExchange(port_,
                               "GET /ws?mode=echo HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                               "Sec-WebSocket-Version: 13\r\n\r\n");
  // Status 101 shows that the upgrade works over TLS; no frames are exchanged here.
  EXPECT_EQ(ws.substr(0, 12), "HTTP/1.1 101") << ws;

  // Plain HTTP to the TLS port gets nowhere, and the server carries on.
  Conn plain(port_);
  plain.send("GET /api/info HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = plain.read();
  // Both outcomes are fine, a connection closed without an answer or an error; a 200 would mean
  // that the port also speaks plain HTTP.
  EXPECT_TRUE(!r || r->status != 200);
  EXPECT_EQ(tlsExchange(port_, "GET /api/ping HTTP/1.1\r\nHost: localhost\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");
}

TEST(ServerStart, ReportsWhatKeepsItFromStarting) {
  TempDir dir;
  Config c;
  c.listen = "127.0.0.1:0";
  c.udpPort = 0;
  c.db = dir.file("r.db");
  auto first = Server::start(c);
  ASSERT_TRUE(first);

  Config busy = c;
  // The first server is still running and holds this port, so it must stay alive until this start
  // has been tried.
  busy.listen = "127.0.0.1:" + std::to_string((*first)->httpPort());
  auto taken = Server::start(busy);
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().message().find("listening on"), std::string::npos) << taken.error().message();

  Config badCert = c;
  badCert.tlsCert = dir.file("missing.pem");
  badCert.tlsKey = dir.file("missing.key");
  EXPECT_FALSE(Server::start(badCert));

  Config badListen = c;
  badListen.listen = "nothing";
  EXPECT_FALSE(Server::start(badListen));

  Config badDb = c;
  badDb.db = dir.file("no/such/folder/r.db");
  EXPECT_FALSE(Server::start(badDb));
}

// ---- limits and lifetime --------------------------------------------------

TEST_F(ServerTest, ConnectionsBeyondTheCapAreClosed) {
  Config c;
  c.maxConnections = 2;
  start(c);
  Conn a(port_), b(port_);
  // A finished request proves that the server has taken the connection in. Without that, the third
  // could be accepted before the first two were counted.
  ASSERT_EQ(a.request("GET", "/api/ping").status, 200);  // both counted
  ASSERT_EQ(b.request("GET", "/api/ping").status, 200);
  Conn over(port_);
  over.send("GET /api/ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_FALSE(over.read().has_value());
  // Turning the extra connection away must not disturb the ones already admitted.
  EXPECT_EQ(a.request("GET", "/api/ping").status, 200);
}

TEST_F(ServerTest, StopEndsOpenConnections) {
  WsClient ws(port_, "/ws?mode=echo");
  ASSERT_TRUE(ws.upgraded());
  Conn idle(port_);
  ASSERT_EQ(idle.request("GET", "/api/ping").status, 200);
  // One connection is an open WebSocket, the other is kept alive between requests; stop must end
  // both without waiting for the clients to leave.
  server_->stop();
  EXPECT_TRUE(idle.closedByPeer());
  EXPECT_TRUE(ws.conn().closedByPeer());
  server_->stop();  // twice is harmless
}

TEST_F(ServerTest, ManyStreamsAtOnce) {
  // Transfers in both directions on 2 x 64 connections; each must finish whole.
  constexpr int streams = 64;
  constexpr std::size_t size = 256 * 1024;
  std::vector<std::thread> threads;
  // The threads only count their successes and leave the one assertion to the main thread. The
  // variables they take by reference outlive them because of the joins below.
  std::atomic<int> good{0};
  for (int i = 0; i < streams; ++i) {
    threads.emplace_back([&] {
      auto r = httpRequest(port_, "GET", "/api/download?bytes=" + std::to_string(size));
      if (r.status == 200 && r.body.size() == size) ++good;
    });
    threads.emplace_back([&] {
      auto r = httpRequest(port_, "POST", "/api/upload", std::string(size, 'x'));
      if (r.status == 200 && r.body == "{\"bytes\":" + std::to_string(size) + "}") ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 2 * streams);
}

// A reader that drops what comes without copying it keeps the socket from
// ever filling, so the server's writer never has to wait for room. It must
// still let the others on its thread run: new connections, other requests.
TEST_F(ServerTest, ADownloadThatNeverWaitsLeavesTheOthersTheirTurn) {
  // With a single I/O thread, a writer that did not give way would hold up the whole server; a
  // second thread could hide that.
  start(Config{}, 1);
  constexpr std::uint64_t size = 1ull << 30;
  struct Case {
    std::string name, request;
    // Whether the transfer ends by itself: the HTTP download stops after 1 GiB, the WebSocket one
    // runs until the client leaves.
    bool ends;
  } cases[] = {
      {"http", "GET /api/download?bytes=" + std::to_string(size) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true},
      {"ws", "GET /ws?mode=download HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn hog(port_);
    ASSERT_TRUE(hog.send(c.request));
    std::mutex mu;
    std::condition_variable flowing;
    std::uint64_t got = 0;
    std::thread drain([&] {
      for (;;) {
        // On Linux, MSG_TRUNC on a TCP socket throws the data away and returns its length, so no
        // buffer is needed. Each call takes up to 16 MiB.
        ssize_t n = recv(hog.fd(), nullptr, 1 << 24, MSG_TRUNC);
        if (n <= 0) break;
        std::lock_guard lock(mu);
        got += static_cast<std::uint64_t>(n);
        flowing.notify_all();
      }
    });
    {
      std::unique_lock lock(mu);
      // Waits until 64 MiB have passed, so that the ping below meets a transfer in full flow and
      // not one still starting.
      ASSERT_TRUE(flowing.wait_for(lock, std::chrono::seconds(20), [&] { return got >= (64u << 20); }));
    }
    int status = 0;
    // An exception leaving the loop would destroy drain while it is still joinable, which ends the
    // whole process. Caught here, it becomes an ordinary failure and the cleanup below still runs.
    try {
      status = get("/api/ping").status;
    } catch (const std::runtime_error& e) {
      ADD_FAILURE() << e.what();
    }
    EXPECT_EQ(status, 200);
    std::uint64_t before;
    {
      std::lock_guard lock(mu);
      before = got;
    }
    if (c.ends) {
      // If the ping had to wait for the whole download, the count would have reached 1 GiB by now,
      // and a status of 200 alone would not reveal it.
      EXPECT_LT(before, size) << "the answer came only after the download";
    }
    // Makes the pending recv return, which ends the drain thread; it must come before the join, as
    // the WebSocket stream has no end of its own. The descriptor itself stays open while that
    // thread still uses it.
    shutdown(hog.fd(), SHUT_RDWR);
    drain.join();
  }
}

}  // namespace
}  // namespace orvalent::server
