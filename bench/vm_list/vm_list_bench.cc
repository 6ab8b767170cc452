// The desktop list under load (Google Benchmark), on a private Xvfb against
// orvik-devserver with 1,000 desktops, the real SDK through the real bridge:
//
//   build/bin/vm_list_bench
//
// - BM_SilentReload: one silent reload of the 1,000-desktop list while a
//   1-ms GLib timer runs; counter max_stall_ms is the longest gap between
//   two of its ticks beyond its period, i.e. the longest stretch the main
//   loop was blocked, over all iterations; max_stall_cpu_ms the most CPU
//   time the main thread spent between two ticks (on a loaded machine a gap
//   also holds time the thread waited for a CPU). BM_SilentReloadChanged is
//   the same with one desktop of the page shown changed before each reload.
// - BM_ReloadMemory: 200 silent reloads; counter rss_growth_kb is the
//   resident size after them less the size after the first 20.
// - BM_PageFlip: a tap on the next page's dot to the end of the frame that
//   draws it, at 1920 × 1080 (frame_ms; one frame at 60 Hz is 16.7 ms);
//   BM_PlainRedraw is the same for a redraw where nothing changed.

#include <benchmark/benchmark.h>
#include <glib.h>
#include <gdkmm/frameclock.h>
#include <gtkmm/main.h>
#include <gtkmm/overlay.h>
#include <gtkmm/window.h>
#include <orvik_sdk/api/config.h>
#include <orvik_sdk/sdk_runtime_service.h>
#include <toolkit/inherited.h>
#include <toolkit/main_loop.h>
#include <toolkit/modal.h>
#include <toolkit/scale.h>
#include <toolkit/theme.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>

#include "devserver_harness.h"
#include "orvik/pages/vm_list/vm_list_page.h"
#include "orvik/providers/auth_provider.h"
#include "orvik/services/api_service.h"
#include "orvik/services/config_service.h"
#include "orvik/services/sdk_log_service.h"
#include "orvik_i18n/l10n/app_localizations.h"
#include "xvfb.h"

namespace {

template <class T>
T await(toolkit::Task<T> task) {
  auto future = toolkit::toFuture(std::move(task));
  std::optional<toolkit::Future<T>> done;
  future.then([&done](toolkit::Future<T> f) { done.emplace(std::move(f)); });
  if (!toolkit::runLoopUntil([&] { return done.has_value(); }, 60000)) throw std::runtime_error("timed out");
  return done->get();
}

long rssKb() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct World {
  std::unique_ptr<devtest::DevServer> server;
  Gtk::Window* window = nullptr;
  orvik::VmListPage* page = nullptr;
};

World& world() {
  static World* w = [] {
    auto* w = new World;
    std::string home = devtest::makeTempDir();
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
    setenv("ORVIK_SDK_LIB_DIR", ORVIK_APP_DIR "/lib", 1);
    w->server = std::make_unique<devtest::DevServer>(std::vector<std::string>{
        "--scenario", ORVIK_SOURCE_DIR "/devserver/scenarios/many-desktops.json"});
    std::optional<toolkit::Future<void>> ready;
    orvik_sdk::SdkRuntimeService::ensureInitialized().then([&](toolkit::Future<void> f) { ready.emplace(f); });
    toolkit::runLoopUntil([&] { return ready.has_value(); }, 30000);
    orvik_sdk::configInit();
    orvik_sdk::configSetString("server", w->server->base);
    orvik_sdk::configSetString("ca_file", w->server->caFile);
    await(orvik::ConfigService::instance().init());
    // As the client runs without its debug switch.
    orvik::LogService::instance().init(true, orvik::LogLevel::info);
    if (!await(orvik::ApiService::instance().login("test", "test1234")).success) throw std::runtime_error("login");

    toolkit::theme::apply();
    w->window = new Gtk::Window();
    auto* overlay = Gtk::make_managed<Gtk::Overlay>();
    auto* app = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
    toolkit::provideInherited(*app, orvik_i18n::lookupAppLocalizations(orvik_i18n::Locale{"en", "", ""}));
    auto auth = std::make_shared<orvik::AuthProvider>();
    auto* view = Gtk::make_managed<toolkit::ScaledView>([w, auth](toolkit::Scale&) -> Gtk::Widget* {
      w->page = Gtk::make_managed<orvik::VmListPage>(auth);
      w->page->show();
      return w->page;
    });
    app->pack_start(*view, true, true);
    overlay->add(*app);
    toolkit::ModalHost::install(*overlay);
    w->window->add(*overlay);
    w->window->set_default_size(1920, 1080);
    w->window->move(0, 0);
    w->window->show_all();
    toolkit::runLoopUntil([&] { return w->page && !w->page->state().isLoading(); }, 30000);
    toolkit::runLoopUntil([] { return false; }, 500);
    return w;
  }();
  return *w;
}

gint64 threadCpuUs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<gint64>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// The longest gap between ticks of a 1-ms timer, beyond its period, and the
// main thread's own CPU time in the stretch with the most of it. On a shared
// machine a gap also holds time the thread was ready but had no CPU; its
// CPU time is the part our code itself spent.
struct StallMeter {
  StallMeter() {
    last = g_get_monotonic_time();
    lastCpu = threadCpuUs();
    id = g_timeout_add_full(G_PRIORITY_DEFAULT, 1, &StallMeter::tick, this, nullptr);
  }
  ~StallMeter() { g_source_remove(id); }
  static gboolean tick(gpointer self) {
    auto* m = static_cast<StallMeter*>(self);
    gint64 now = g_get_monotonic_time(), cpu = threadCpuUs();
    m->worstUs = std::max(m->worstUs, now - m->last - 1000);
    m->worstCpuUs = std::max(m->worstCpuUs, cpu - m->lastCpu);
    m->last = now;
    m->lastCpu = cpu;
    return G_SOURCE_CONTINUE;
  }
  guint id = 0;
  gint64 last = 0, worstUs = 0, lastCpu = 0, worstCpuUs = 0;
};

// Silent reloads measured with a StallMeter; between them (outside the
// measurement) `between` may change the server's list.
void silentReloads(benchmark::State& state, const std::function<void(int)>& between) {
  auto& w = world();
  gint64 worst = 0, worstCpu = 0;
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    between(i++);
    state.ResumeTiming();
    StallMeter meter;
    await(w.page->state()._loadVmList(true));
    toolkit::runLoopUntil([] { return false; }, 30);  // the redraw that follows
    worst = std::max(worst, meter.worstUs);
    worstCpu = std::max(worstCpu, meter.worstCpuUs);
  }
  state.counters["desktops"] = static_cast<double>(w.page->state().vms().size());
  state.counters["max_stall_ms"] = worst / 1000.0;
  state.counters["max_stall_cpu_ms"] = worstCpu / 1000.0;
}

// The list as it was: most silent reloads bring nothing new.
void BM_SilentReload(benchmark::State& state) {
  silentReloads(state, [](int) {});
}
BENCHMARK(BM_SilentReload)->Iterations(50)->Unit(benchmark::kMillisecond);

// A desktop of the page shown changes its status before each reload: the
// list is replaced and its card redrawn.
void BM_SilentReloadChanged(benchmark::State& state) {
  auto& w = world();
  silentReloads(state, [&w](int i) {
    w.server->ctl("POST", "/control/vms/run-2/status", devtest::Json{{"status", i % 2 ? "running" : "stopped"}});
  });
}
BENCHMARK(BM_SilentReloadChanged)->Iterations(50)->Unit(benchmark::kMillisecond);

// The same stall for the service's request and decoding alone, without the
// screen: what part of the reload's stall is not the screen's. It compares
// with a list of its own, as the screen does with the one it shows.
void BM_ListRequestOnly(benchmark::State& state) {
  world();
  gint64 worst = 0;
  orvik::ApiService::VmList shown;
  gint64 worstCpu = 0;
  for (auto _ : state) {
    StallMeter meter;
    auto previous = shown;
    std::function<bool(const orvik::VmModel&)> keep = &orvik::VmListPageState::passesFilter;
    shown = await(orvik::ApiService::instance().getVmList(std::move(keep), std::move(previous)));
    benchmark::DoNotOptimize(shown);
    worst = std::max(worst, meter.worstUs);
    worstCpu = std::max(worstCpu, meter.worstCpuUs);
  }
  state.counters["max_stall_ms"] = worst / 1000.0;
  state.counters["max_stall_cpu_ms"] = worstCpu / 1000.0;
}
BENCHMARK(BM_ListRequestOnly)->Iterations(50)->Unit(benchmark::kMillisecond);

void BM_ReloadMemory(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    for (int i = 0; i < 20; ++i) await(w.page->state()._loadVmList(true));
    toolkit::runLoopUntil([] { return false; }, 100);
    long before = rssKb();
    for (int i = 0; i < 200; ++i) await(w.page->state()._loadVmList(true));
    toolkit::runLoopUntil([] { return false; }, 100);
    state.counters["rss_before_kb"] = static_cast<double>(before);
    state.counters["rss_growth_kb"] = static_cast<double>(rssKb() - before);
  }
}
BENCHMARK(BM_ReloadMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PageFlip(benchmark::State& state) {
  auto& w = world();
  auto clock = w.window->get_frame_clock();
  double worst = 0;
  int page = 1;
  for (auto _ : state) {
    page = page % w.page->state()._totalPages() + 1;
    bool painted = false;
    auto start = std::chrono::steady_clock::now();
    w.page->state().setPage(page);
    gulong c = g_signal_connect(clock->gobj(), "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer flag) {
                                  *static_cast<bool*>(flag) = true;
                                }),
                                &painted);
    toolkit::runLoopUntil([&] { return painted; }, 2000);
    g_signal_handler_disconnect(clock->gobj(), c);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(ms / 1000);
    worst = std::max(worst, ms);
  }
  state.counters["worst_frame_ms"] = worst;
}
BENCHMARK(BM_PageFlip)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

// The floor for BM_PageFlip: a redraw of the whole window with nothing
// changed, timed the same way (on Xvfb everything is drawn in software).
void BM_PlainRedraw(benchmark::State& state) {
  auto& w = world();
  auto clock = w.window->get_frame_clock();
  for (auto _ : state) {
    bool painted = false;
    auto start = std::chrono::steady_clock::now();
    w.window->queue_draw();
    gulong c = g_signal_connect(clock->gobj(), "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer flag) {
                                  *static_cast<bool*>(flag) = true;
                                }),
                                &painted);
    toolkit::runLoopUntil([&] { return painted; }, 2000);
    g_signal_handler_disconnect(clock->gobj(), c);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_PlainRedraw)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GDK_BACKEND", "x11", 1);
  auto xvfb = testsupport::startGtkOnPrivateDisplay(argc, argv, 1920, 1080);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  _exit(0);  // the world lives to the end; skip tearing GTK down
}
