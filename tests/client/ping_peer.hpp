#pragma once
// A loopback speed-test peer for the latency tests: HTTP through HttpPeer, and
// WebSocket upgrades on the same port handed to a session function.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "support/http_peer.hpp"
#include "support/ws_peer.hpp"

namespace orvalent::client::testing {

using orvalent::testing::HttpPeer;
using orvalent::testing::PeerReply;
using orvalent::testing::PeerRequest;
using orvalent::testing::WsPeer;

class PingPeer {
 public:
  // http answers everything that is not a WebSocket upgrade; ws (when set) runs
  // each accepted upgrade, otherwise upgrades get what http answers.
  PingPeer(HttpPeer::Handler http, WsPeer::Session ws = nullptr) : ws_(std::move(ws)), peer_(std::move(http)) {
    peer_.takeOver = [this](const PeerRequest& r, boost::asio::ip::tcp::socket& s) {
      auto up = r.headers.find("upgrade");
      if (!ws_ || up == r.headers.end()) return false;
      namespace http = boost::beast::http;
      http::request<http::empty_body> req{http::verb::get, r.target, 11};
      for (const auto& [k, v] : r.headers) req.set(k, v);
      WsPeer::Stream stream(s);
      boost::system::error_code ec;
      stream.accept(req, ec);
      if (ec) return true;
      ++upgrades_;
      ws_(stream, r.target);
      return true;
    };
  }

  std::string url() const { return peer_.url(); }
  unsigned short port() const { return peer_.port(); }
  std::size_t connections() const { return peer_.connections(); }
  std::size_t upgrades() const { return upgrades_.load(); }

 private:
  WsPeer::Session ws_;
  std::atomic<std::size_t> upgrades_{0};
  HttpPeer peer_;
};

}  // namespace orvalent::client::testing
