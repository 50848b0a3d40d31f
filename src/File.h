#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The entries of one folder, as full paths.
class File {
 public:
  // Appends the full path of every entry of `folder`, in the order the system lists them
  // (not sorted, not recursive). Throws std::filesystem::filesystem_error when the folder
  // cannot be opened or read; entries appended before the failure stay.
  void importFolder(std::string folder);

  void importFile(std::string name);

  std::vector<std::string> entries;
  std::string spareName;
  std::filesystem::path dataDir{"data/"};
  std::string fileName;
  std::filesystem::path filePath{dataDir / fileName};
};

// The file type of `path`: the text after the last "." of its last name, or empty when that
// name holds no dot. The result points into `path`.
std::string_view parseFiletype(std::string_view path);
