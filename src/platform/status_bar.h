#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace mv {

struct Menu;

// One entry of a menu. The platform shows it and, when the user chooses it, calls its action
// with the entry itself as the sender.
struct MenuItem {
  using Value = std::variant<std::monostate, double, std::string>;
  std::string title;
  std::function<void(const MenuItem& sender)> action;  // none for explanations and submenus
  std::string keyEquivalent;  // with the platform's default modifier
  bool enabled = true;
  bool checked = false;
  bool separator = false;
  Value representedObject;
  std::shared_ptr<Menu> submenu;

  static MenuItem separatorItem() {
    MenuItem item;
    item.separator = true;
    return item;
  }
};

struct Menu {
  std::vector<MenuItem> items;
};

class StatusItem {
 public:
  virtual ~StatusItem() = default;
  // A status item may come without a button; it then shows no image.
  virtual bool hasButton() const = 0;
  // A system symbol image: "mic", "mic.fill", "exclamationmark.triangle".
  virtual void setImage(const std::string& symbolName, const std::string& accessibilityDescription) = 0;
  // Replaces the menu; the previous one is dropped.
  virtual void setMenu(std::shared_ptr<Menu> menu) = 0;
};

class StatusBar {
 public:
  virtual ~StatusBar() = default;
  static constexpr double kSquareLength = -2;
  virtual std::shared_ptr<StatusItem> statusItem(double length) = 0;
};

}  // namespace mv
