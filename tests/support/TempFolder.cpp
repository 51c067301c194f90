/*
 * Builds names in the run's temporary folder and makes unique folders and files there from XXXXXX
 * patterns. PathOf falls back to /tmp when the standard library cannot find a temporary directory.
 * MakeDir and MakeFile both name through it and report failure as an empty string.
 */
#include "TempFolder.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace TempFolder {

std::string PathOf(const std::string& AName) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  return (dir / AName).string();
}

std::string MakeDir(const std::string& APrefix) {
  std::string pattern = PathOf(APrefix + "_XXXXXX");
  return ::mkdtemp(pattern.data()) ? pattern : std::string();
}

std::string MakeFile(const std::string& APrefix, const std::string& ASuffix) {
  std::string pattern = PathOf(APrefix + "_XXXXXX" + ASuffix);
  // The suffix length tells mkstemps how many trailing bytes to keep, so the six X's just before
  // ASuffix are the ones replaced.
  const int fd = ::mkstemps(pattern.data(), static_cast<int>(ASuffix.size()));
  if (fd < 0) return std::string();
  ::close(fd);
  return pattern;
}

std::string ReadFile(const std::string& APath) {
  std::ifstream in(APath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace TempFolder
