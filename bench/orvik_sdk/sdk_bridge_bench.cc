// What the bridge costs. Synchronous: configGetBool through the bridge and
// the real library, against the same function of the SDK called directly.
// Asynchronous: apiTestConnection through the bridge to orvik-devserver and
// back on the main loop, against a plain libcurl request to the same URL
// (a fresh handle each time, as the SDK makes one per request). Prints the
// differences and ratios against the goals after the runs.
//   bench/orvik_sdk/run [build dir]
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <map>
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

void BM_CurlPing(benchmark::State& state) {
  if (!g_server) return state.SkipWithError("orvik-devserver is not built");
  const std::string url = g_server->url() + "/api/v1/ping";
  for (auto _ : state) {
    CURL* h = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_CAINFO, g_server->caFile().c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    if (rc != CURLE_OK || status != 200) return state.SkipWithError("ping failed");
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

// Keeps each benchmark's wall time per iteration (in ns) for the summary.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (!r.error_occurred && r.run_type == Run::RT_Iteration) {
        perIteration[r.benchmark_name()] =
            r.real_accumulated_time / static_cast<double>(r.iterations) * 1e9;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> perIteration;
};

double find(const std::map<std::string, double>& m, const std::string& prefix) {
  for (const auto& [name, v] : m)
    if (name.rfind(prefix, 0) == 0) return v;
  return -1;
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
  }
  g_server.reset();
  benchmark::Shutdown();
  return 0;
}
