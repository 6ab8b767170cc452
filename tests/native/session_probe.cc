// Decodes the link named by its first argument, or by $PROBE_LINK when the
// first argument is "-", and connects its payload as the deep-link launcher
// would; prints the connect result.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "connection.h"
#include "sdk_impl.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string link = std::string(argv[1]) == "-" ? std::getenv("PROBE_LINK") : argv[1];
  orvik::sdk::impl::connection::setSettleTime(std::chrono::milliseconds(500));
  auto payload = nlohmann::ordered_json::parse(orvik::sdk::impl::connectionOrvikParseDeeplink(link));
  if (payload.contains("error")) {
    std::printf("%s\n", payload.dump().c_str());
    return 1;
  }
  std::string vmId = payload.value("vmId", "");
  std::printf("%s\n", orvik::sdk::impl::connectionConnectFromApiData(payload["data"].dump(),
                                                                     payload["connectType"], vmId, vmId)
                          .c_str());
  return 0;
}
