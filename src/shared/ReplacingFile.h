#pragma once

#include <cstdio>
#include <string>

#include "shared/UtilsProcess.h"

// Implemented in UtilsFile.cpp, beside the other file helpers.
namespace Utils {

// A file replaced as a whole. What is written goes to a temporary beside `path` (same
// folder, a hidden name ending ".tmp"), which commit() renames over `path`: a reader
// opening `path` at any moment finds the previous content or the new one, never an
// empty or partial file. Uncommitted (a write failed, or the writer gave up), the
// temporary is removed and `path` is left as it was. One thread uses an object.
class ReplacingFile {
 public:
  explicit ReplacingFile(const std::string& path);
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  // The temporary, open for writing; null when it could not be created (errno says
  // why) or after commit.
  FILE* get() const { return file_.get(); }
  explicit operator bool() const { return file_ != nullptr; }

  // Flushes and closes the temporary and renames it over the path. False, with errno
  // set, when a write or any of these steps failed; the temporary is then gone.
  bool commit();

 private:
  void discard();

  std::string path_;
  std::string temporary_;  // empty once renamed or removed
  UniqueFile file_;
};

// `text` as the whole new content of `path`, through a ReplacingFile. False, with errno
// set, when it could not be written; `path` is then left as it was.
bool replaceFileContent(const std::string& path, const std::string& text);

}  // namespace Utils
