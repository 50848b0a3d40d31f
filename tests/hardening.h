#pragma once

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>

#include "linkage.h"
#include "run.h"

// What hardening-check (devscripts) looks for in an ELF file, read the way it reads it: PIE is
// a position-independent executable (not asked of a library); the stack protector is a call
// to __stack_chk_fail; relro is a PT_GNU_RELRO segment; immediate binding is the dynamic
// section's BIND_NOW, in any of its three spellings.
struct Protections {
  bool elf = false;  // a 64-bit ELF program or library at all
  bool library = false;
  bool pie = false;
  bool stackProtector = false;
  bool relro = false;
  bool bindNow = false;
};

inline Protections protections(const std::filesystem::path& file) {
  const std::string bytes = readFile(file);
  Protections found;
  Elf64_Ehdr header{};
  if (!elfHeader(bytes, header)) return found;
  if (header.e_type != ET_DYN && header.e_type != ET_EXEC) return found;
  found.elf = true;
  // Copies the record of type T at `at`, or leaves it zero where the file is too short.
  const auto record = [&](auto& into, std::uint64_t at) {
    if (at <= bytes.size() && sizeof into <= bytes.size() - at)
      std::memcpy(&into, bytes.data() + at, sizeof into);
  };

  bool interpreter = false;
  for (std::size_t i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    record(segment, header.e_phoff + i * sizeof segment);
    if (segment.p_type == PT_GNU_RELRO) found.relro = true;
    if (segment.p_type == PT_INTERP) interpreter = true;
  }

  bool pieFlag = false;
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section{};
    record(section, header.e_shoff + i * sizeof section);
    if (section.sh_type == SHT_DYNAMIC) {
      for (std::uint64_t at = section.sh_offset; at < section.sh_offset + section.sh_size;
           at += sizeof(Elf64_Dyn)) {
        Elf64_Dyn entry{};
        record(entry, at);
        if (entry.d_tag == DT_NULL) break;
        if (entry.d_tag == DT_BIND_NOW) found.bindNow = true;
        if (entry.d_tag == DT_FLAGS && (entry.d_un.d_val & DF_BIND_NOW)) found.bindNow = true;
        if (entry.d_tag == DT_FLAGS_1 && (entry.d_un.d_val & DF_1_NOW)) found.bindNow = true;
        if (entry.d_tag == DT_FLAGS_1 && (entry.d_un.d_val & DF_1_PIE)) pieFlag = true;
      }
    }
    if (section.sh_type == SHT_DYNSYM) {
      Elf64_Shdr names{};
      record(names, header.e_shoff + section.sh_link * sizeof names);
      for (std::uint64_t at = section.sh_offset; at < section.sh_offset + section.sh_size;
           at += sizeof(Elf64_Sym)) {
        Elf64_Sym symbol{};
        record(symbol, at);
        const std::uint64_t name = names.sh_offset + symbol.st_name;
        if (symbol.st_name != 0 && name < bytes.size() &&
            std::strcmp(bytes.c_str() + name, "__stack_chk_fail") == 0)
          found.stackProtector = true;
      }
    }
  }
  // A library is position independent as a matter of course; an executable is when it is a
  // shared object the loader relocates (ET_DYN with an interpreter, or flagged PIE).
  found.library = header.e_type == ET_DYN && !interpreter && !pieFlag;
  found.pie = header.e_type == ET_DYN && !found.library;
  return found;
}

// The protections `file` lacks, named as hardening-check names them ("" when none): `program`
// asks for PIE as well.
inline std::string missingProtections(const std::filesystem::path& file, bool program) {
  const Protections p = protections(file);
  if (!p.elf) return "not an ELF program or library";
  std::string missing;
  const auto lacks = [&](bool has, const char* name) {
    if (!has) missing += std::string(missing.empty() ? "" : ", ") + name;
  };
  if (program) lacks(p.pie, "Position Independent Executable");
  lacks(p.stackProtector, "Stack protected");
  lacks(p.relro, "Read-only relocations");
  lacks(p.bindNow, "Immediate binding");
  return missing;
}

// The file the loader loads for library `soname` when it starts `program` (as ldd asks it:
// LD_TRACE_LOADED_OBJECTS, so that the program itself never runs), or "" if it loads none.
inline std::filesystem::path loadedLibrary(const std::filesystem::path& program,
                                           const std::string& soname) {
  const Outcome traced =
      run({program.string()}, Stdout::capture(), {"env", "LD_TRACE_LOADED_OBJECTS=1"});
  std::istringstream lines(traced.out);
  const std::string lead = soname + " => ";
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find(lead);
    const std::size_t end = line.rfind(" (0x");
    if (at != std::string::npos && end != std::string::npos && end > at + lead.size())
      return line.substr(at + lead.size(), end - at - lead.size());
  }
  return {};
}
