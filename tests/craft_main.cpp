// Writes crafted files, for a look by hand, a timing, or the fuzzer's seeds.
//   craft                 list the crafted entries
//   craft NAME PATH       write one of them to PATH
//   craft --seeds FOLDER  write small versions of each structure into FOLDER
#include <cstdio>
#include <fstream>
#include <string>

#include "craft.h"

namespace {

void save(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) {
    for (const craft::Crafted& c : craft::entries())
      std::printf("%-26s %s\n", c.name.c_str(), c.what.c_str());
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "--seeds") {
    const std::string folder = std::string(argv[2]) + "/";
    // Deep enough to reach every level's code, small enough for the fuzzer to mutate.
    save(folder + "nested-atoms", craft::nestedAtoms(40));
    save(folder + "nested-simpletags", craft::nestedSimpleTags(40));
    save(folder + "nested-segments", craft::nestedMasters(40));
    save(folder + "nested-chapters", craft::nestedChapters(40));
    save(folder + "nested-contents", craft::nestedTablesOfContents(40));
    save(folder + "many-frames", craft::manyId3Frames(200));
    save(folder + "many-chunks", craft::manyRiffChunks(200));
    save(folder + "many-blocks", craft::manyFlacBlocks(200));
    save(folder + "many-pages", craft::manyOggPages(40));
    save(folder + "many-items", craft::manyApeItems(200));
    return 0;
  }
  if (argc == 3) {
    for (const craft::Crafted& c : craft::entries())
      if (c.name == argv[1]) {
        c.write(argv[2]);
        return 0;
      }
    std::fprintf(stderr, "craft: no crafted entry named %s\n", argv[1]);
    return 2;
  }
  std::fprintf(stderr, "usage: craft [NAME PATH | --seeds FOLDER]\n");
  return 2;
}
