/*
 * Sets up the HTTP clients and hands them out. Store requests share one client, kept in a slot
 * that is read and replaced under a mutex; each call of newTestClient builds a separate one with
 * its own connection settings.
 */
#include "orvalent/client/http_clients.hpp"

#include <mutex>

namespace orvalent::client {

net::HttpProfile storeProfile() {
  net::HttpProfile p;
  p.totalTimeout = std::chrono::seconds(15);
  return p;
}

namespace {
std::mutex storeMu;
// Built on first use, even when that use is setStoreClient replacing it; storeMu must be held.
net::HttpClientPtr& storeSlot() {
  static net::HttpClientPtr client = net::HttpClient::make(storeProfile());
  return client;
}
}  // namespace

net::HttpClientPtr storeClient() {
  std::lock_guard lock(storeMu);
  return storeSlot();
}

void setStoreClient(net::HttpClientPtr client) {
  std::lock_guard lock(storeMu);
  storeSlot() = std::move(client);
}

net::HttpProfile testProfile() {
  net::HttpProfile p;
  p.tlsHandshakeTimeout = std::chrono::seconds(10);
  p.responseHeaderTimeout = std::chrono::seconds(20);
  p.idleTimeout = std::chrono::seconds(90);
  p.maxIdle = 256;
  p.maxIdlePerHost = 256;
  p.readBufferSize = 262144;
  p.writeBufferSize = 262144;
  return p;
}

net::HttpClientPtr newTestClient() { return net::HttpClient::make(testProfile()); }

}  // namespace orvalent::client
