#pragma once

// What a built binary asks the loader for, read from its ELF file.

#include <elf.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "folders.h"

// The header of a 64-bit ELF file held in `bytes`; false for any other file.
inline bool elfHeader(const std::string& bytes, Elf64_Ehdr& header) {
  if (bytes.size() < sizeof header || bytes.compare(0, SELFMAG, ELFMAG) != 0 ||
      bytes[EI_CLASS] != ELFCLASS64)
    return false;
  std::memcpy(&header, bytes.data(), sizeof header);
  return true;
}

// What a built binary asks the loader for: the libraries it needs, and each entry of its run
// path (DT_RUNPATH or DT_RPATH, split at ':', an empty entry kept as ""). Empty for a file
// that is no ELF file or has no dynamic section.
struct Linkage {
  std::vector<std::string> needed;
  std::vector<std::string> runPath;
};

inline Linkage linkage(const std::filesystem::path& binary) {
  const std::string bytes = readFile(binary);
  Linkage found;
  Elf64_Ehdr header{};
  if (!elfHeader(bytes, header)) return found;
  const auto section = [&](std::size_t i) {
    Elf64_Shdr s{};
    const std::size_t at = header.e_shoff + i * sizeof s;
    if (at + sizeof s <= bytes.size()) std::memcpy(&s, bytes.data() + at, sizeof s);
    return s;
  };
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr dynamic = section(i);
    if (dynamic.sh_type != SHT_DYNAMIC) continue;
    const Elf64_Shdr strings = section(dynamic.sh_link);
    const auto text = [&](std::uint64_t offset) {
      const std::size_t at = strings.sh_offset + offset;
      return at < bytes.size() ? std::string(bytes.c_str() + at) : std::string();
    };
    for (std::size_t at = dynamic.sh_offset;
         at + sizeof(Elf64_Dyn) <=
         std::min<std::size_t>(bytes.size(), dynamic.sh_offset + dynamic.sh_size);
         at += sizeof(Elf64_Dyn)) {
      Elf64_Dyn entry{};
      std::memcpy(&entry, bytes.data() + at, sizeof entry);
      if (entry.d_tag == DT_NEEDED) found.needed.push_back(text(entry.d_un.d_val));
      if (entry.d_tag != DT_RUNPATH && entry.d_tag != DT_RPATH) continue;
      std::istringstream list(text(entry.d_un.d_val) + ":");
      for (std::string folder; std::getline(list, folder, ':');) found.runPath.push_back(folder);
    }
  }
  return found;
}

// Puts into `folder` a file of garbage under the name of each library `binary` needs, and of
// the two every program of ours loads: a loader that looks in the folder a program is run in
// fails on them.
inline void plantFakeLibraries(const std::filesystem::path& folder,
                               const std::filesystem::path& binary) {
  std::vector<std::string> names = linkage(binary).needed;
  names.insert(names.end(), {"libstdc++.so.6", "libtag.so.2"});
  for (const std::string& name : names) {
    std::ofstream fake(folder / name, std::ios::binary);
    fake << "not a library\n";
  }
}
