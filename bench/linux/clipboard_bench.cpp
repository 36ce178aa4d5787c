// How long the agent's main thread spends reading another client's clip, on a private Xvfb
// with xclip as the owner: the program's selection reader against QClipboard (what the
// pasteboard used before) for images of 1, 10 and 50 MiB, and the cost of an owner that goes
// away in the middle of the transfer.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <X11/Xlib.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/x11/x11_selection_reader.h"
#include "ui_xvfb.h"

namespace {

using mv::linux_platform::SelectionReader;
using mv::uitest::BackgroundClient;

std::string randomImage(size_t bytes) {
  std::string image(bytes, '\0');
  std::mt19937_64 random(7);
  for (size_t i = 0; i + 8 <= bytes; i += 8) {
    const uint64_t v = random();
    std::memcpy(&image[i], &v, 8);
  }
  return image;
}

// xclip holding an image of `bytes` on CLIPBOARD, ready when constructed.
class ImageOwner {
 public:
  explicit ImageOwner(size_t bytes)
      : client_({"xclip", "-quiet", "-selection", "clipboard", "-target", "image/png", "-in"}, randomImage(bytes)) {
    Display* display = XOpenDisplay(nullptr);
    const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    mv::uitest::waitUntil([&] { return XGetSelectionOwner(display, clipboard) != None; });
    XCloseDisplay(display);
  }

 private:
  BackgroundClient client_;
};

void BM_SelectionReaderReadsImage(benchmark::State& state) {
  const auto bytes = static_cast<size_t>(state.range(0)) << 20;
  ImageOwner owner(bytes);
  auto reader = SelectionReader::open(nullptr, "CLIPBOARD");
  for (auto _ : state) {
    auto result = reader->read("image/png");
    if (result.data.size() != bytes) state.SkipWithError("short read");
    benchmark::DoNotOptimize(result.data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_SelectionReaderReadsImage)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QClipboardReadsImage(benchmark::State& state) {
  const auto bytes = static_cast<size_t>(state.range(0)) << 20;
  ImageOwner owner(bytes);
  for (auto _ : state) {
    const QMimeData* mime = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    const QByteArray data = mime ? mime->data(QStringLiteral("image/png")) : QByteArray();
    if (static_cast<size_t>(data.size()) != bytes) state.SkipWithError("short read");
    benchmark::DoNotOptimize(data.constData());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_QClipboardReadsImage)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

// The target list of an owner that exits, unanswering, when asked for it.
void BM_OwnerVanishingMidTransfer(benchmark::State& state) {
  auto reader = SelectionReader::open(nullptr, "CLIPBOARD");
  for (auto _ : state) {
    state.PauseTiming();
    auto owner = std::make_unique<BackgroundClient>(
        std::vector<std::string>{X11_CLIP_OWNER_PATH, "--vanish-at-targets", "text"});
    Display* display = XOpenDisplay(nullptr);
    const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    mv::uitest::waitUntil([&] { return XGetSelectionOwner(display, clipboard) != None; });
    XCloseDisplay(display);
    state.ResumeTiming();
    std::vector<std::string> targets;
    if (reader->targets(targets) != SelectionReader::Outcome::kOwnerGone) state.SkipWithError("not seen as gone");
    state.PauseTiming();
    owner.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OwnerVanishingMidTransfer)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  mv::uitest::Xvfb xvfb;
  if (!xvfb.running()) return 1;
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
