#include "File.h"

void File::importFolder(std::string folder) {
  // Each entry's path is the folder text, a slash unless it ends in one, and the name.
  for (const std::filesystem::directory_entry& entry :
       std::filesystem::directory_iterator(std::filesystem::path(folder))) {
    entries.reserve(20);
    entries.push_back(entry.path().native());
  }
}

void File::importFile(std::string name) { fileName = std::move(name); }

std::string_view parseFiletype(std::string_view path) {
  // A dot in a folder name is no file type: look at the last name only.
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name.substr(name.size()) : name.substr(dot + 1);
}
