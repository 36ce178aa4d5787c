// The program's Controller on the Linux platform, as the agent builds it, driven from outside:
// the tests' way of reaching what the agent does in answer to a menu choice or a dictation.
//
//   x11_core_tool                  prints "started PATH" (PATH: this binary) and exits, as an
//                                  autostart entry of the binary shows that it ran
//   x11_core_tool menu TITLE...    chooses the status menu item TITLE (a path through
//                                  submenus), then prints "TITLE: on" or "TITLE: off" as the
//                                  rebuilt menu checks the item
//   x11_core_tool insert TEXT      inserts TEXT as a finished dictation does (paste or type, as
//                                  the settings say) once the user's clip has been read (3 s at
//                                  most), prints "inserted" and keeps running, so
//                                  that the clipboard it owns stays served, until SIGTERM
//   x11_core_tool copy TEXT [TYPE=VALUE]...
//                                  puts one item on the clipboard as another application copies:
//                                  TEXT as plain text, and each TYPE (a type identifier or a MIME
//                                  type) with VALUE; prints "copied" and serves it until SIGTERM
//   x11_core_tool history          runs the clipboard history as the agent does, prints "ready",
//                                  then "copied: PREVIEW" for each copy it records, until SIGTERM
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/controller.h"
#include "clipboard/clipboard_history.h"
#include "platform/linux/linux_platform.h"
#include "support/forwarding_platform.h"

namespace {

using namespace mv;

// Keeps every menu the controller gives the status item, so that its items can be chosen as
// the tray menu chooses them.
class MenuKeeper final : public StatusBar {
 public:
  explicit MenuKeeper(StatusBar& real) : real_(real) {}

  std::shared_ptr<StatusItem> statusItem(double length) override {
    return std::make_shared<Item>(real_.statusItem(length), menu_);
  }
  std::shared_ptr<Menu> menu() const { return *menu_; }

 private:
  class Item final : public StatusItem {
   public:
    Item(std::shared_ptr<StatusItem> real, std::shared_ptr<std::shared_ptr<Menu>> menu)
        : real_(std::move(real)), menu_(std::move(menu)) {}
    bool hasButton() const override { return real_->hasButton(); }
    void setImage(const std::string& symbol, const std::string& description) override {
      real_->setImage(symbol, description);
    }
    void setMenu(std::shared_ptr<Menu> menu) override {
      *menu_ = menu;
      real_->setMenu(std::move(menu));
    }

   private:
    std::shared_ptr<StatusItem> real_;
    std::shared_ptr<std::shared_ptr<Menu>> menu_;
  };

  StatusBar& real_;
  std::shared_ptr<std::shared_ptr<Menu>> menu_ = std::make_shared<std::shared_ptr<Menu>>();
};

// The Linux platform with the status bar seen through MenuKeeper.
class DriverPlatform final : public testing_support::ForwardingPlatform {
 public:
  explicit DriverPlatform(Platform& real) : ForwardingPlatform(real), statusBar_(real.statusBar()) {}
  StatusBar& statusBar() override { return statusBar_; }

  const MenuKeeper& menus() const { return statusBar_; }

 private:
  MenuKeeper statusBar_;
};

const MenuItem* find(const std::shared_ptr<Menu>& menu, const std::vector<std::string>& path) {
  const MenuItem* found = nullptr;
  const Menu* level = menu.get();
  for (const std::string& title : path) {
    if (!level) return nullptr;
    found = nullptr;
    for (const MenuItem& item : level->items) {
      if (item.title == title) found = &item;
    }
    if (!found) return nullptr;
    level = found->submenu.get();
  }
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::error_code ec;
    std::printf("started %s\n", std::filesystem::read_symlink("/proc/self/exe", ec).c_str());
    return 0;
  }
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if ((command != "menu" && command != "insert" && command != "copy" && command != "history") || (args.empty() && command != "history")) {
    std::fprintf(stderr, "x11_core_tool: unknown command or missing arguments\n");
    return 2;
  }

  std::string error;
  auto base = linux_platform::LinuxPlatform::create(argc, argv, error);
  if (!base) {
    std::fprintf(stderr, "x11_core_tool: %s\n", error.c_str());
    return 1;
  }
  DriverPlatform platform(*base);
  auto controller = Controller::create(platform);

  if (command == "menu") {
    controller->buildMenu();
    // The action rebuilds the menu: the one it belongs to must outlive the call.
    const std::shared_ptr<Menu> menu = platform.menus().menu();
    const MenuItem* item = find(menu, args);
    if (!item || !item->action) {
      std::fprintf(stderr, "x11_core_tool: no menu item %s\n", args.back().c_str());
      return 1;
    }
    item->action(*item);
    const MenuItem* after = find(platform.menus().menu(), args);
    std::printf("%s: %s\n", args.back().c_str(), after && after->checked ? "on" : "off");
    return 0;
  }

  if (command == "history") {
    ClipboardHistory& history = *controller->clipboardHistory;
    history.start();
    std::puts("ready");
    std::fflush(stdout);
    // The newest entry's date tells a new record from one seen already.
    auto seen = std::make_shared<TimePoint>(-1);
    platform.mainQueue().scheduleTimer(0.1, true, [&history, seen](Timer&) {
      if (history.entries.empty() || history.entries.front().date == *seen) return;
      *seen = history.entries.front().date;
      std::printf("copied: %s\n", history.entries.front().preview.c_str());
      std::fflush(stdout);
    });
    return base->run();
  }

  if (command == "copy") {
    auto item = std::make_shared<StoredPasteboardItem>();
    item->setData(makeBytes(args.front()), pasteboard_type::kString);
    for (size_t i = 1; i < args.size(); ++i) {
      const size_t eq = args[i].find('=');
      if (eq == std::string::npos) continue;
      item->setData(makeBytes(args[i].substr(eq + 1)), args[i].substr(0, eq));
    }
    platform.pasteboard().clearContents();
    if (!platform.pasteboard().writeObjects({item})) {
      std::fprintf(stderr, "x11_core_tool: the clipboard took nothing\n");
      return 1;
    }
    std::puts("copied");
    std::fflush(stdout);
    return base->run();
  }

  // As a dictation, which lasts at least the hold delay, finds the user's clip read: the
  // pasteboard reads it off the main thread from the start on.
  const std::string text = args.front();
  auto waited = std::make_shared<int>(0);
  platform.mainQueue().scheduleTimer(0.01, true, [&platform, &controller, text, waited](Timer& timer) {
    if (!platform.pasteboard().holdsContent() && ++*waited < 300) return;
    timer.invalidate();
    controller->inserter.insert(text);
    std::puts("inserted");
    std::fflush(stdout);
  });
  return base->run();
}
