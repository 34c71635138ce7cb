/*
 * Frees a file's name by shifting it into a chain of numbered backups.
 */
#include "base/numbered_files.h"

#include <cstdio>

namespace tessara {

bool shift_numbered_files(const std::string& path, int keep) {
  const auto numbered = [&path](int n) { return path + "." + std::to_string(n); };
  std::remove(numbered(keep).c_str());
  // Highest number first, so no rename lands on a backup still to be moved: with keep 3, .2
  // becomes .3, then .1 becomes .2.
  for (int n = keep - 1; n >= 1; --n) {
    std::rename(numbered(n).c_str(), numbered(n + 1).c_str());
  }
  if (keep < 1) {
    std::remove(path.c_str());
    return true;
  }
  return std::rename(path.c_str(), numbered(1).c_str()) == 0;
}

}  // namespace tessara
