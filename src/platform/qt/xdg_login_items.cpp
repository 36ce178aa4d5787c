#include "platform/qt/xdg_login_items.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

namespace mv::desktop {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFileName = "murmurvane.desktop";
// Marks an entry as written by the program, so a file of the same name the user wrote is never
// taken for ours.
constexpr const char* kMarkerKey = "X-Murmurvane-Autostart";

fs::path configHome() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return fs::path(xdg);
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') {
    const passwd* pw = getpwuid(getuid());
    home = pw ? pw->pw_dir : nullptr;
  }
  return fs::path(home ? home : "/") / ".config";
}

std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// The keys of the [Desktop Entry] group; other groups and comments are skipped.
struct Entry {
  bool marked = false;
  bool switchedOff = false;
};

std::optional<Entry> readEntry(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  Entry entry;
  bool inMain = false;
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      inMain = line == "[Desktop Entry]";
      continue;
    }
    if (!inMain) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(line.substr(0, eq));
    const std::string value = trim(line.substr(eq + 1));
    if (key == kMarkerKey && value == "true") entry.marked = true;
    if (key == "Hidden" && value == "true") entry.switchedOff = true;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") entry.switchedOff = true;
  }
  return entry;
}

std::string describe(const std::string& what, const fs::path& path, const std::error_code& ec) {
  return what + " " + path.string() + ": " + ec.message();
}

// A name the Exec key can hold bare: no character the quoting rules reserve, no field code.
bool isPlainName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool plain = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '+';
    if (!plain) return false;
  }
  return true;
}

// The command the entry runs: the program's name when the first program of that name on PATH is
// this very binary (an installed one: the entry then follows the package), else its absolute
// path. Empty and relative PATH entries name the working folder, which a session does not share.
std::string execCommand(const fs::path& executable) {
  const std::string name = executable.filename().string();
  const char* path = std::getenv("PATH");
  if (isPlainName(name) && path) {
    std::string_view rest(path);
    while (true) {
      const size_t colon = rest.find(':');
      const fs::path dir(rest.substr(0, colon));
      if (dir.is_absolute()) {
        const fs::path candidate = dir / name;
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec) && access(candidate.c_str(), X_OK) == 0) {
          if (fs::equivalent(candidate, executable, ec)) return name;
          break;
        }
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return desktopExecArgument(executable.string());
}

class XdgLoginItems final : public LoginItems {
 public:
  explicit XdgLoginItems(std::string executable) : executable_(std::move(executable)) {}

  LoginItemStatus status() override {
    std::optional<Entry> entry = readEntry(file());
    if (!entry || !entry->marked || entry->switchedOff) return LoginItemStatus::kNotRegistered;
    return LoginItemStatus::kEnabled;
  }

  // Written to a temporary file first and renamed over the entry, so a session starting at the
  // same moment never reads half an entry.
  std::optional<std::string> registerItem() override {
    if (executable_.empty() || executable_.front() != '/') {
      return "Cannot find the program's own path for the autostart entry";
    }
    const fs::path target = file();
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return describe("Cannot create", target.parent_path(), ec);
    const fs::path temporary = target.parent_path() / (std::string(".") + kFileName + ".tmp");
    {
      std::ofstream out(temporary, std::ios::trunc);
      if (!out) return describe("Cannot write", target, std::error_code(errno, std::generic_category()));
      out << contents();
      out.flush();
      if (!out) {
        const int saved = errno;
        fs::remove(temporary, ec);
        return describe("Cannot write", target, std::error_code(saved, std::generic_category()));
      }
    }
    fs::rename(temporary, target, ec);
    if (ec) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      return describe("Cannot write", target, ec);
    }
    return std::nullopt;
  }

  // Removes only an entry of ours; a missing one is already unregistered.
  std::optional<std::string> unregisterItem() override {
    const fs::path target = file();
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(target, ec))) return std::nullopt;
    std::optional<Entry> entry = readEntry(target);
    if (!entry || !entry->marked) return target.string() + " was not written by Murmurvane; it was left in place";
    fs::remove(target, ec);
    if (ec) return describe("Cannot remove", target, ec);
    return std::nullopt;
  }

 private:
  fs::path file() const { return configHome() / "autostart" / kFileName; }

  std::string contents() const {
    std::ostringstream s;
    s << "[Desktop Entry]\n"
      << "Type=Application\n"
      << "Name=Murmurvane\n"
      << "Comment=Push-to-talk dictation and a mouse-driven keyboard\n"
      << "Exec=" << execCommand(executable_) << "\n"
      << "Icon=org.murmurvane.murmurvane\n"
      << "Terminal=false\n"
      << "NoDisplay=true\n"
      << "X-GNOME-Autostart-enabled=true\n"
      << kMarkerKey << "=true\n";
    return s.str();
  }

  std::string executable_;
};

std::string runningExecutable() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.string();
}

}  // namespace

std::string desktopExecArgument(const std::string& path) {
  // The quoting rule: inside double quotes, " ` $ \ take a backslash.
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') {
      quoted += "%%";  // field codes start with %
      continue;
    }
    quoted += c;
  }
  quoted += '"';
  // The string-value rule, applied by readers before the quoting rule: backslash and control
  // characters escaped once more.
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

std::unique_ptr<LoginItems> makeXdgLoginItems(std::string executablePath) {
  return std::make_unique<XdgLoginItems>(std::move(executablePath));
}

std::unique_ptr<LoginItems> makeXdgLoginItems() { return makeXdgLoginItems(runningExecutable()); }

}  // namespace mv::desktop
