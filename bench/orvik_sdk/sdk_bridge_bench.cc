// What the bridge costs. Synchronous: configGetBool through the bridge and
// the real library, against the same function of the SDK called directly.
// Asynchronous: apiTestConnection through the bridge to orvik-devserver and
// back on the main loop, against a plain libcurl request to the same URL
// (a fresh handle each time, as the SDK makes one per request). Prints the
// differences and ratios against the goals after the runs, and the async
// ratio once more from requests taken in turns, which a loaded machine
// skews far less than two runs one after the other.
//   bench/orvik_sdk/run [build dir]
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <memory>
#include <string>

#include "sdk_impl.h"
#include "orvik_sdk/api/config.h"
#include "orvik_sdk/api/orvik_api.h"
#include "orvik_sdk/sdk_runtime_service.h"
#include "sdk_test_support.h"

namespace {

using orvik_sdk::test::await;
using orvik_sdk::test::DevServer;

std::unique_ptr<DevServer> g_server;

void BM_DirectConfigGetBool(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(orvik::sdk::impl::configGetBool("debug", false));
}
BENCHMARK(BM_DirectConfigGetBool);

void BM_BridgeConfigGetBool(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(orvik_sdk::configGetBool("debug", false));
}
BENCHMARK(BM_BridgeConfigGetBool);

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// One plain libcurl GET of the ping URL with the SDK's TLS settings; true on 200.
bool curlPing(const std::string& url) {
    CURL* h = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_CAINFO, g_server->caFile().c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);  // the CA file alone, as the SDK does
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    return rc == CURLE_OK && status == 200;
}

void BM_CurlPing(benchmark::State& state) {
  if (!g_server) return state.SkipWithError("orvik-devserver is not built");
  const std::string url = g_server->url() + "/api/v1/ping";
  for (auto _ : state) {
    if (!curlPing(url)) return state.SkipWithError("ping failed");
  }
}
BENCHMARK(BM_CurlPing)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BridgeTestConnection(benchmark::State& state) {
  if (!g_server) return state.SkipWithError("orvik-devserver is not built");
  for (auto _ : state) {
    if (!await(orvik_sdk::apiTestConnection())) return state.SkipWithError("ping failed");
  }
}
BENCHMARK(BM_BridgeTestConnection)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's wall time per iteration (in ns) for the summary:
// the median when repetitions were asked for, else the one run.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      const std::string name = r.run_name.function_name;
      const double ns = r.GetAdjustedRealTime() *
                        (r.time_unit == benchmark::kMicrosecond ? 1e3 : 1.0);
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        perIteration[name] = ns;
        medians.insert(name);
      } else if (r.run_type == Run::RT_Iteration && !medians.count(name)) {
        perIteration[name] = ns;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> perIteration;
  std::set<std::string> medians;
};

// The two asynchronous requests taken in turns, so that a machine whose load
// drifts during the run weighs on both alike; answers the median of each (ns).
std::pair<double, double> interleavedMedians(int pairs) {
  const std::string url = g_server->url() + "/api/v1/ping";
  std::vector<double> bridge, curl;
  for (int i = 0; i < pairs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    await(orvik_sdk::apiTestConnection());
    auto t1 = std::chrono::steady_clock::now();
    curlPing(url);
    auto t2 = std::chrono::steady_clock::now();
    bridge.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    curl.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count());
  }
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  return {median(bridge), median(curl)};
}

double find(const std::map<std::string, double>& m, const std::string& name) {
  auto it = m.find(name);
  return it == m.end() ? -1 : it->second;
}

}  // namespace

int main(int argc, char** argv) {
  orvik_sdk::test::isolateSdkHome();
  if (!std::getenv("ORVIK_SDK_LIB_DIR")) setenv("ORVIK_SDK_LIB_DIR", ORVIK_APP_DIR "/lib", 1);
  await(orvik_sdk::SdkRuntimeService::ensureInitialized());
  orvik_sdk::configInit();
  orvik::sdk::impl::configInit();
  if (DevServer::built()) {
    g_server = std::make_unique<DevServer>();
    orvik_sdk::configSetString("ca_file", g_server->caFile());
    orvik_sdk::apiInit(g_server->url());
  } else {
    std::fprintf(stderr, "orvik-devserver is not built (%s): the asynchronous pair is skipped\n",
                 DevServer::binary().c_str());
  }

  benchmark::Initialize(&argc, argv);
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);

  const double direct = find(recorder.perIteration, "BM_DirectConfigGetBool");
  const double bridge = find(recorder.perIteration, "BM_BridgeConfigGetBool");
  const double curl = find(recorder.perIteration, "BM_CurlPing");
  const double async = find(recorder.perIteration, "BM_BridgeTestConnection");
  std::printf("\n");
  if (direct > 0 && bridge > 0) {
    std::printf("sync  configGetBool: bridge %.0f ns, direct %.0f ns, overhead %.0f ns (goal <= 2000 ns), ratio %.2f\n",
                bridge, direct, bridge - direct, bridge / direct);
  }
  if (curl > 0 && async > 0) {
    std::printf("async apiTestConnection: bridge %.1f us, plain libcurl %.1f us, ratio %.3f (goal <= 1.3)\n",
                async / 1e3, curl / 1e3, async / curl);
    const auto [b, c] = interleavedMedians(300);
    std::printf("async, 300 pairs in turns (medians): bridge %.1f us, plain libcurl %.1f us, ratio %.3f\n",
                b / 1e3, c / 1e3, b / c);
  }
  g_server.reset();
  benchmark::Shutdown();
  return 0;
}
