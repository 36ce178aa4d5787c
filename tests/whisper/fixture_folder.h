/*
 * Gives a test an empty directory named after the process id and the running test, so that test
 * processes running side by side keep apart.
 */
#pragma once

// A model folder of the test's own under the system's temporary directory, removed with it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

namespace mv::whisper::test {

class FixtureFolder {
 public:
  FixtureFolder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("murmurvane-whisper-") + std::to_string(::getpid()) + "-" +
                       (info ? std::string(info->test_suite_name()) + "." + info->name() : std::string("fixture"));
    // Parameterized tests have slashes in their names, which would otherwise nest directories.
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    path_ = std::filesystem::temp_directory_path() / name;
    // Files left under the same name by an earlier run must not leak into this test.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~FixtureFolder() {
    // With an error_code a failed removal is not thrown out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  FixtureFolder(const FixtureFolder&) = delete;
  FixtureFolder& operator=(const FixtureFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  void write(const std::string& file, std::string_view text) const {
    std::ofstream out(path_ / file, std::ios::binary);
    out << text;
  }
  void remove(const std::string& file) const { std::filesystem::remove(path_ / file); }

 private:
  std::filesystem::path path_;
};

}  // namespace mv::whisper::test
