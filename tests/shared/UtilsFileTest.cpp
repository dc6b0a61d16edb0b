/*
 * Checks the file helpers: reading a whole file as text, opening a stdio file through openFile and
 * UniqueFile, and replacing a file's content through ReplacingFile or replaceFileContent.
 * ReplacingFile writes to a separate file that commit moves over the target, so readers see the
 * old content until then. The fixture makes a fresh folder with mkdtemp for each test and removes
 * it in TearDown. Listing that folder at the end of a test therefore shows exactly what the test
 * left behind, temporaries included.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shared/ReplacingFile.h"
#include "shared/UtilsProcess.h"

namespace {

class UtilsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so the pattern must be a writable array. If it fails,
    // dir_ stays empty and TearDown removes nothing.
    char pattern[] = "/tmp/zt-utils-file-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    ASSERT_NE(made, nullptr);
    dir_ = made;
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is returned.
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
  // Reading stops at the first NUL, so "abc\0def" gives "abc". The 100000-byte row shows that no
  // fixed-size buffer cuts the content.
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
  // stat reports a size of 0 for /proc files, yet this text must still come back, so a reader that
  // trusted that size would fail here.
  EXPECT_NE(Utils::readFileToString("/proc/self/status").find("TracerPid:"), std::string::npos);
}

TEST_F(UtilsFile, OpenFileInTextModeWritesAndClosesOnExec) {
  const std::string path = dir_ + "/report.json";
  Utils::UniqueFile file(Utils::openFile(path.c_str(), "wt"));
  ASSERT_TRUE(file);
  EXPECT_NE(::fcntl(::fileno(file.get()), F_GETFD) & FD_CLOEXEC, 0) << "a command would inherit it";
  std::fputs("{\"a\":1}\n", file.get());
  // reset closes the stream, flushing stdio's buffer, before the content is read back.
  file.reset();
  EXPECT_EQ(Utils::readFileToString(path.c_str()), "{\"a\":1}\n");

  // A missing parent folder, a null path and a null mode each answer nullptr, and closing nullptr
  // must be harmless.
  EXPECT_EQ(Utils::openFile((dir_ + "/missing/x").c_str(), "rb"), nullptr);
  EXPECT_EQ(Utils::openFile(nullptr, "rb"), nullptr);
  EXPECT_EQ(Utils::openFile(path.c_str(), nullptr), nullptr);
  Utils::closeFile(nullptr);
}

TEST_F(UtilsFile, ReplacingFileShowsTheOldContentUntilTheNewIsWholeAndLeavesNothingBehind) {
  const std::string path = write("report.json", "{\"old\":1}");
  {
    Utils::ReplacingFile file(path);
    ASSERT_TRUE(file);
    EXPECT_NE(::fcntl(::fileno(file.get()), F_GETFD) & FD_CLOEXEC, 0) << "a command would inherit it";
    std::fputs("{\"new\":", file.get());
    std::fflush(file.get());
    // Even after fflush, the path still shows the old content, so the writes land in a separate
    // file. Once commit succeeds, the object tests false.
    EXPECT_EQ(Utils::readFileToString(path.c_str()), "{\"old\":1}");
    std::fputs("2}\n", file.get());
    ASSERT_TRUE(file.commit());
    EXPECT_FALSE(file);
  }
  EXPECT_EQ(Utils::readFileToString(path.c_str()), "{\"new\":2}\n");

  {
    Utils::ReplacingFile abandoned(path);
    ASSERT_TRUE(abandoned);
    std::fputs("half", abandoned.get());
  }
  // Dropping the object without commit keeps the old content, and the final listing shows its
  // temporary is gone too.
  EXPECT_EQ(Utils::readFileToString(path.c_str()), "{\"new\":2}\n");

  // Created as fopen would create it: the umask decides, not the temporary's origin.
  const std::string fresh = dir_ + "/fresh.dot";
  ASSERT_TRUE(Utils::replaceFileContent(fresh, "digraph {}\n"));
  EXPECT_EQ(Utils::readFileToString(fresh.c_str()), "digraph {}\n");
  // Read, not set: umask() would change it for every thread of the process.
  const std::string status = Utils::readFileToString("/proc/self/status");
  const size_t at = status.find("Umask:");
  ASSERT_NE(at, std::string::npos);
  // The Umask line holds octal digits after the tab. For example, a mask of 022 makes the expected
  // mode 0666 & ~022 = 0644.
  const auto mask = static_cast<mode_t>(std::stoul(status.substr(at + 6), nullptr, 8));
  struct stat facts {};
  ASSERT_EQ(::stat(fresh.c_str(), &facts), 0);
  EXPECT_EQ(facts.st_mode & 0777, 0666u & ~mask);

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fresh.dot", "report.json"}));
}

TEST_F(UtilsFile, ReplacingFileThatCannotBeWrittenLeavesTheFolderAsItWas) {
  const std::string folder = dir_ + "/a-folder";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const struct {
    std::string path;
    int error;
  } cases[] = {
      {dir_ + "/missing/report.json", ENOENT},
      {folder, EISDIR},  // the rename over a folder fails after the writing
      {"", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // errno is cleared first so that a value left by an earlier call cannot satisfy the check.
    errno = 0;
    EXPECT_FALSE(Utils::replaceFileContent(c.path, "text"));
    EXPECT_EQ(errno, c.error);
  }
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.push_back(entry.path().filename());
  // Only the folder made above remains, and it is empty, so no failed attempt left a temporary in
  // either place.
  EXPECT_EQ(names, std::vector<std::string>{"a-folder"});
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST(UtilsProgramData, IsEtcWithOptionalSubPath) {
  EXPECT_EQ(Utils::getProgramDataPath("x"), "/etc/x");
  EXPECT_EQ(Utils::getProgramDataPath("rirozavur"), "/etc/rirozavur");
  // A null or empty sub-path gives "/etc" with no trailing slash.
  EXPECT_EQ(Utils::getProgramDataPath(nullptr), "/etc");
  EXPECT_EQ(Utils::getProgramDataPath(""), "/etc");
}

}  // namespace
