#pragma once
// The program's HTTP clients: one shared for the server's information and the
// result store, and one made for each run's measurements.
#include "orvalent/net/http.hpp"

namespace orvalent::client {

// The one HTTP client of the program for server information and the result
// store: 15 s per request, otherwise the usual defaults.
net::HttpProfile storeProfile();
net::HttpClientPtr storeClient();
// Replaces the shared client (tests shorten its limits this way).
void setStoreClient(net::HttpClientPtr client);

// The measurement client of one run.
net::HttpProfile testProfile();
net::HttpClientPtr newTestClient();

}  // namespace orvalent::client
