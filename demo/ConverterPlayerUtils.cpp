/*
 * Derives the converter demo's strings from '/'-separated paths: the output name by stripping the
 * extension and probing the file system for the first unused name, the command line by guarding
 * and quoting both file names, and the web address from the cleaned, lower-cased program name.
 */
#include "demo/ConverterPlayerUtils.h"

#include <cctype>
#include <filesystem>
#include <system_error>

#include "runtime/MyUtils.h"

namespace ConverterPlayerUtils {

namespace {

// The position of the extension's dot in the last path element; npos when it has none.
std::string::size_type ExtensionDot(const std::string& AFileName) {
  const std::string::size_type slash = AFileName.rfind('/');
  const std::string::size_type dot = AFileName.rfind('.');
  // A dot before the last slash belongs to a folder: "dir.v2/file" has its dot at 3 and its slash
  // at 6, so it has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string::npos;
  return dot;
}

std::string WithoutExtension(const std::string& AFileName) {
  const std::string::size_type dot = ExtensionDot(AFileName);
  return dot == std::string::npos ? AFileName : AFileName.substr(0, dot);
}

bool Exists(const std::string& AFileName) {
  std::error_code ec;
  // A broken symbolic link still takes the name.
  return std::filesystem::exists(std::filesystem::symlink_status(AFileName, ec));
}

}  // namespace

std::string BuildOutputFileName(const std::string& AFileName, const std::string& ASuffix) {
  const std::string base = WithoutExtension(AFileName);
  std::string candidate = base + "_(new)" + ASuffix;
  // "/a/b.mkv" with "_qorvane.mp4" tries "/a/b_(new)_qorvane.mp4", then
  // "/a/b_(new_1)_qorvane.mp4", and so on until one is free.
  for (unsigned n = 1; Exists(candidate); ++n) candidate = base + "_(new_" + std::to_string(n) + ")" + ASuffix;
  return candidate;
}

namespace {
std::string FileArgument(const std::string& AFileName) {
  if (AFileName.empty() || AFileName[0] == '/') return AFileName;
  const std::string::size_type colon = AFileName.find(':');
  // With no slash, find returns npos, so any colon counts: "a:b.mp4" becomes "./a:b.mp4", while
  // "dir/a:b" stays as it is.
  if (AFileName[0] == '-' || (colon != std::string::npos && colon < AFileName.find('/')))
    return "./" + AFileName;
  return AFileName;
}
}  // namespace

std::string BuildCommandLine(const std::string& AInput, const std::string& AOutput) {
  return "-i " + MyUtils::QuoteArgument(FileArgument(AInput)) + " " + CConvertOptions + " " +
         MyUtils::QuoteArgument(FileArgument(AOutput));
}

std::string HomePage(bool AChinese) {
  return AChinese ? "https://cn.qorvane.example" : "https://www.qorvane.example";
}

std::string BuildWebSiteAddress(const std::string& AHomePage, const std::string& AProgramFile) {
  const std::string::size_type slash = AProgramFile.rfind('/');
  std::string name = WithoutExtension(slash == std::string::npos ? AProgramFile : AProgramFile.substr(slash + 1));
  std::string from;
  for (char c : name) {
    if (c == '[' || c == ']') continue;
    from += c == ' ' ? '_' : c;
  }
  std::string address = AHomePage + "/?from=exe_" + from;
  // The home page part is lower-cased too, not only the program's name.
  for (char& c : address) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return address;
}

}  // namespace ConverterPlayerUtils
