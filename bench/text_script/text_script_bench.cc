// The cost of keeping Chinese and Japanese words whole: ICU's dictionary
// segmentation and the joining rules, for a dialog's text and for a long
// policy text, and a label given a new text.
//
//   text_script_bench            (a label's case needs $DISPLAY, e.g. xvfb-run)
#include <benchmark/benchmark.h>
#include <gtkmm/label.h>
#include <gtkmm/main.h>
#include <toolkit/text_script.h>

#include <string>

namespace {

const std::string kDialogText = "已扫码，请在移动设备上确认";
const std::string kJapaneseText = "ログイン済みのモバイル端末でQRコードをスキャンしてください";

std::string longText() {
  std::string out;
  while (out.size() < 9000)
    out += "ORVIK云桌面软件（以下简称“本软件”）由奎摩科技有限公司开发，奎摩依法享有本软件的全部权利。"
           "我们非常重视您的个人信息保护，并采用符合业界标准的成熟安全措施保护您的个人信息。\n";
  return out;
}

void DialogText(benchmark::State& state) {
  const std::string& text = state.range(0) ? kJapaneseText : kDialogText;
  for (auto _ : state) benchmark::DoNotOptimize(toolkit::unbreakableWords(text));
}
BENCHMARK(DialogText)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void LongText(benchmark::State& state) {
  const std::string text = longText();
  for (auto _ : state) benchmark::DoNotOptimize(toolkit::unbreakableWords(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(LongText)->Unit(benchmark::kMillisecond);

void LabelNewText(benchmark::State& state) {
  if (!gtk_init_check(nullptr, nullptr)) {
    state.SkipWithError("no display");
    return;
  }
  Gtk::Main::init_gtkmm_internals();
  Gtk::Label label;
  toolkit::keepWordsWhole(label);
  bool flip = false;
  for (auto _ : state) {
    label.set_text((flip = !flip) ? kDialogText : kJapaneseText);
    benchmark::DoNotOptimize(label.get_layout()->get_line_count());
  }
}
BENCHMARK(LabelNewText)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
