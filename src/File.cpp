#include "File.h"

void File::importFolder(std::string folder) {
  const bool endsInSlash = !folder.empty() && folder.back() == '/';
  for (const std::filesystem::directory_entry& entry :
       std::filesystem::directory_iterator(std::filesystem::path(folder))) {
    entries.reserve(20);
    std::string path = folder;
    if (!endsInSlash) path += '/';
    path += entry.path().filename().native();
    entries.push_back(std::move(path));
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
