#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "shared/ReplacingFile.h"
#include "shared/UtilsProcess.h"

namespace Utils {

std::string readFileToString(const char* path) {
  UniqueFile file(openFile(path, "rb"));
  if (!file) return "";
  struct stat info {};
  if (::fstat(::fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode)) return "";  // not a folder or device
  long size = -1;
  if (std::fseek(file.get(), 0, SEEK_END) == 0) size = std::ftell(file.get());
  if (size < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0) return "";
  // Read to the end rather than trusting the size alone: files under /proc report 0.
  std::string content;
  content.reserve(static_cast<size_t>(size));
  char chunk[16384];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) content.append(chunk, n);
  if (std::ferror(file.get()) != 0 || content.size() < static_cast<size_t>(size)) return "";
  const size_t nul = content.find('\0');
  if (nul != std::string::npos) content.resize(nul);
  return content;
}

FILE* openFile(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr || mode[0] == '\0') return nullptr;
  std::string linuxMode;
  for (const char* m = mode; *m != '\0'; ++m) {
    if (*m != 't') linuxMode += *m;
  }
  linuxMode += 'e';  // O_CLOEXEC
  return std::fopen(path, linuxMode.c_str());
}

void closeFile(FILE* file) {
  if (file != nullptr) std::fclose(file);
}

namespace {

// A name no other writer in this process or another one uses at the same time: the
// rename that publishes the file must be the only step another writer can race with.
std::string temporaryNameBeside(const std::string& path) {
  static std::atomic<uint64_t> sequence{0};
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return folder + "." + base + "." + std::to_string(::getpid()) + "-" + std::to_string(++sequence) + ".tmp";
}

}  // namespace

ReplacingFile::ReplacingFile(const std::string& path) : path_(path) {
  if (path.empty()) {
    errno = ENOENT;
    return;
  }
  // A temporary left by a process that died with our pid is stepped over, not reused.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string candidate = temporaryNameBeside(path);
    // 0666 before the umask, as fopen creates: readers of the file keep their access.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return;
    }
    FILE* file = ::fdopen(fd, "w");
    if (file == nullptr) {
      const int error = errno;
      ::close(fd);
      ::unlink(candidate.c_str());
      errno = error;
      return;
    }
    file_.reset(file);
    temporary_ = std::move(candidate);
    return;
  }
}

ReplacingFile::~ReplacingFile() { discard(); }

// Keeps errno: it still tells the caller why the write failed.
void ReplacingFile::discard() {
  const int error = errno;
  file_.reset();
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
  errno = error;
}

bool ReplacingFile::commit() {
  if (!file_) {
    errno = EBADF;
    return false;
  }
  // A full disk shows only when the buffered bytes are flushed; a write that failed
  // earlier left its mark in the stream's error flag.
  errno = 0;
  int error = 0;
  if (std::fflush(file_.get()) != 0 || std::ferror(file_.get()) != 0) error = errno != 0 ? errno : EIO;
  if (std::fclose(file_.release()) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  if (error == 0 && ::rename(temporary_.c_str(), path_.c_str()) != 0) error = errno;
  if (error != 0) {
    discard();
    errno = error;
    return false;
  }
  temporary_.clear();
  return true;
}

bool replaceFileContent(const std::string& path, const std::string& text) {
  ReplacingFile file(path);
  if (!file) return false;
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size()) {
    if (errno == 0) errno = EIO;
    return false;  // the temporary goes with `file`
  }
  return file.commit();
}

std::string getProgramDataPath(const char* subPath) {
  std::string path = "/etc";
  if (subPath != nullptr && subPath[0] != '\0') {
    path += '/';
    path += subPath;
  }
  return path;
}

}  // namespace Utils
