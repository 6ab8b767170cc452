// Binds the SDK bridge in a process of its own, as the client does once per
// process, and prints what happened, one "name: outcome" line each. The
// tests run it with the environment of each case (which library, where).
//   before_init  wrappers and initializers before anything is bound
//   init_twice   ensureInitialized twice, then a wrapper
//   canned       against the fake library's canned blocks
//   pending_exit an asynchronous call left running when the process ends
//                (arguments: the server's URL and its CA file)
#include <cstdio>
#include <exception>
#include <string>

#include "orvik_sdk/api/config.h"
#include "orvik_sdk/api/orvik_api.h"
#include "orvik_sdk/api/system.h"
#include "orvik_sdk/sdk_lib.h"
#include "orvik_sdk/sdk_runtime_service.h"
#include "sdk_test_support.h"

using namespace orvik_sdk;
using test::await;
using test::describeError;

namespace {

void print(const std::string& name, const std::string& outcome) {
  std::printf("%s: %s\n", name.c_str(), outcome.c_str());
  std::fflush(stdout);
}

template <class F>
void report(const std::string& name, F&& call) {
  try {
    auto v = call();
    if constexpr (std::is_same_v<decltype(v), bool>) {
      print(name, std::string("ok ") + (v ? "true" : "false"));
    } else {
      print(name, "ok " + v);
    }
  } catch (...) {
    print(name, describeError(std::current_exception()));
  }
}

std::exception_ptr initOutcome() {
  try {
    await(SdkRuntimeService::ensureInitialized());
    return nullptr;
  } catch (...) {
    return std::current_exception();
  }
}

void describeBinding() {
  if (const auto* state = SdkLib::instance().state()) print("binding", state->binding->description());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scenario = argc > 1 ? argv[1] : "";
  if (scenario == "before_init") {
    report("configGetBool", [] { return configGetBool("debug", false); });
    report("apiTestConnection", [] { return await(apiTestConnection()); });
    report("executeInitializers", [] {
      await(SdkLib::instance().executeInitializers());
      return std::string();
    });
    print("bound", SdkLib::instance().state() ? "yes" : "no");
    return 0;
  }
  if (scenario == "init_twice") {
    auto first = initOutcome();
    print("first", first ? describeError(first) : "ok");
    auto second = initOutcome();
    print("second", second ? describeError(second) : "ok");
    print("same_error", first && first == second ? "yes" : "no");
    describeBinding();
    report("configGetPath", [] { return configGetPath(); });
    return 0;
  }
  if (scenario == "canned") {
    auto init = initOutcome();
    print("init", init ? describeError(init) : "ok");
    describeBinding();
    report("configGetBool", [] { return configGetBool("debug", false); });
    report("configGetString", [] { return configGetString("server"); });
    report("apiGetToken", [] { return apiGetToken(); });
    report("apiGetBaseUrl", [] { return apiGetBaseUrl(); });
    report("configGetPath", [] { return configGetPath(); });
    report("configGetPassword", [] { return configGetPassword(); });
    report("apiIsInitialized", [] { return apiIsInitialized(); });
    report("systemDecodeVmName", [] { return systemDecodeVmName("x"); });
    report("apiGetVmList", [] { return await(apiGetVmList()); });
    report("apiTestConnection", [] { return await(apiTestConnection()); });
    report("apiGetDomainList", [] { return await(apiGetDomainList()); });
    report("apiQrGenerate", [] { return await(apiQrGenerate()); });
    report("apiQrStatus", [] { return await(apiQrStatus("s"), 300); });
    // The second answer to apiGetDomainList's port must have been dropped.
    toolkit::runLoopFor(100);
    print("open_ports", std::to_string(ReplyPorts::instance().openCount()));
    return 0;
  }
  if (scenario == "pending_exit" && argc > 3) {
    auto init = initOutcome();
    print("init", init ? describeError(init) : "ok");
    configSetString("ca_file", argv[3]);
    report("apiInit", [&] { return apiInit(argv[2]); });
    auto pending = apiTestConnection();
    toolkit::runLoopFor(200);
    print("leaving", pending.ready() ? "settled" : "pending");
    return 0;
  }
  std::fprintf(stderr, "usage: %s before_init|init_twice|canned|pending_exit URL CA\n", argv[0]);
  return 2;
}
