#pragma once

// For tests of attacks through planted links: a file written with a mode, and a snapshot of a directory
// (every name with its type, mode, owner and, for files, contents, links not followed) to compare before and
// after, since an attack through a link shows as a change there.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace vexa::sandbox {

inline void writeFile(const std::string& path, const std::string& contents, mode_t mode) {
  std::ofstream(path, std::ios::binary) << contents;
  ::chmod(path.c_str(), mode);
}

inline std::string snapshot(const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    struct stat info {};
    ::lstat(it->path().c_str(), &info);
    std::ostringstream line;
    line << it->path().string() << " " << std::oct << info.st_mode << std::dec << " " << info.st_uid << ":"
         << info.st_gid;
    if (S_ISREG(info.st_mode)) {
      std::ifstream in(it->path());
      line << " " << std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    lines.push_back(line.str());
  }
  struct stat top {};
  ::lstat(dir.c_str(), &top);
  lines.push_back(dir + " " + std::to_string(top.st_mode) + " " + std::to_string(top.st_uid));
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

}  // namespace vexa::sandbox
