/*
 * Prints the version text and exits 0 when any argument is --version; otherwise writes a notice to
 * stderr and exits 1.
 */
#include <cstdio>
#include <cstring>

#include "BuildInfo.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s\n", ZT_VERSION_TEXT);
      return 0;
    }
  }
  std::fprintf(stderr, "zentraild %s: the router is not built yet; try --version\n", ZT_VERSION_TEXT);
  return 1;
}
