#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "shared/UtilsProcess.h"

namespace {

class UtilsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zt-utils-file-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    ASSERT_NE(made, nullptr);
    dir_ = made;
  }
  void TearDown() override {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string dir_;
};

TEST_F(UtilsFile, ReadFileToString) {
  struct Case {
    std::string content;
    std::string expected;
  };
  const Case cases[] = {
      {"hello\r\nworld", "hello\r\nworld"},
      {"", ""},
      {std::string("abc\0def", 7), "abc"},
      {std::string(100000, 'z'), std::string(100000, 'z')},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = write("f" + std::to_string(n++), c.content);
    EXPECT_EQ(Utils::readFileToString(path.c_str()), c.expected);
  }
  EXPECT_EQ(Utils::readFileToString((dir_ + "/missing").c_str()), "");
  EXPECT_EQ(Utils::readFileToString(dir_.c_str()), "");  // a folder
  EXPECT_EQ(Utils::readFileToString(nullptr), "");
  EXPECT_NE(Utils::readFileToString("/proc/self/status").find("TracerPid:"), std::string::npos);
}

TEST_F(UtilsFile, OpenFileInTextModeWritesAndClosesOnExec) {
  const std::string path = dir_ + "/report.json";
  Utils::UniqueFile file(Utils::openFile(path.c_str(), "wt"));
  ASSERT_TRUE(file);
  EXPECT_NE(::fcntl(::fileno(file.get()), F_GETFD) & FD_CLOEXEC, 0) << "a command would inherit it";
  std::fputs("{\"a\":1}\n", file.get());
  file.reset();
  EXPECT_EQ(Utils::readFileToString(path.c_str()), "{\"a\":1}\n");

  EXPECT_EQ(Utils::openFile((dir_ + "/missing/x").c_str(), "rb"), nullptr);
  EXPECT_EQ(Utils::openFile(nullptr, "rb"), nullptr);
  EXPECT_EQ(Utils::openFile(path.c_str(), nullptr), nullptr);
  Utils::closeFile(nullptr);
}

TEST(UtilsProgramData, IsEtcWithOptionalSubPath) {
  EXPECT_EQ(Utils::getProgramDataPath("x"), "/etc/x");
  EXPECT_EQ(Utils::getProgramDataPath("rirozavur"), "/etc/rirozavur");
  EXPECT_EQ(Utils::getProgramDataPath(nullptr), "/etc");
  EXPECT_EQ(Utils::getProgramDataPath(""), "/etc");
}

}  // namespace
