#include <sys/stat.h>

#include <string>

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

std::string getProgramDataPath(const char* subPath) {
  std::string path = "/etc";
  if (subPath != nullptr && subPath[0] != '\0') {
    path += '/';
    path += subPath;
  }
  return path;
}

}  // namespace Utils
