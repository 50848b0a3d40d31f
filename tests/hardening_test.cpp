// Every program the build makes, and the TagLib they load, carry what Debian's hardening gives
// its packages: what reaches them is any file in the folder.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "TestPaths.h"
#include "hardening.h"

namespace fs = std::filesystem;

namespace {

// Every ELF program the build made in the build tree, but CMake's own probes of the compiler.
// The folders other tests make there and remove meanwhile (the cold folder, the large files)
// hold none, and are not walked: one removed under the walk would end it with an error.
std::vector<fs::path> builtPrograms() {
  std::vector<fs::path> programs;
  for (auto at = fs::recursive_directory_iterator(BUILD_TREE);
       at != fs::recursive_directory_iterator(); ++at) {
    const std::string name = at->path().filename().string();
    if (at->is_directory() && (name == "CMakeFiles" || name.rfind("tagreport-", 0) == 0 ||
                               name.rfind("largefiles-", 0) == 0)) {
      at.disable_recursion_pending();
      continue;
    }
    if (!at->is_regular_file() || at->is_symlink() ||
        (at->status().permissions() & fs::perms::owner_exec) == fs::perms::none)
      continue;
    if (protections(at->path()).elf) programs.push_back(at->path());
  }
  return programs;
}

}  // namespace

TEST(Hardening, EveryBuiltProgram) {
#ifndef TAGREPORT_HARDENED
  GTEST_SKIP() << "built with compile or link flags of one's own, which replace the hardening";
#endif
  const std::vector<fs::path> programs = builtPrograms();
  // The walk reaches the deliverable, the test programs and this suite itself.
  for (const fs::path& expected :
       {fs::path(DEFAULT_TAGREPORT), fs::path(NAMES_PROGRAMS "hash"), fs::path("/proc/self/exe")})
    EXPECT_TRUE(std::any_of(programs.begin(), programs.end(),
                            [&](const fs::path& p) { return fs::equivalent(p, expected); }))
        << expected << " was not found in " << BUILD_TREE;
  for (const fs::path& program : programs)
    EXPECT_EQ(missingProtections(program, true), "") << program;
}

TEST(Hardening, LoadedTagLib) {
  const fs::path taglib = loadedLibrary(DEFAULT_TAGREPORT, "libtag.so.2");
  ASSERT_FALSE(taglib.empty()) << DEFAULT_TAGREPORT << " loads no libtag.so.2";
  EXPECT_EQ(missingProtections(taglib, false), "") << DEFAULT_TAGREPORT << " loads " << taglib;
}
