/*
 * The Symbols constructor reads the function symbols from the running executable's ELF symbol
 * tables, shifts them by the load bias and sorts them. Name binary-searches that list, falls back
 * to dladdr, and demangles the result. ExecutableMappings parses the executable lines of
 * /proc/self/maps. Any failed read only shortens the list, which leaves more lookups to dladdr.
 */
#include "agents/prof/symbols.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zq::agents::prof {
namespace {

// pread may return fewer bytes than asked, so the loop keeps going. End of file or an error gives
// false, and the buffer may then be partly filled.
bool ReadAt(int fd, void* buf, size_t n, off_t at) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = pread(fd, p, n, at);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
    at += r;
  }
  return true;
}

uintptr_t MainProgramBias() {
  uintptr_t bias = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        // The first object is the main program.
        *static_cast<uintptr_t*>(data) = info->dlpi_addr;
        // Returning 1 stops dl_iterate_phdr after the first object.
        return 1;
      },
      &bias);
  return bias;
}

}  // namespace

std::string Demangle(const std::string& mangled) {
  int status = 0;
  char* plain = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  // On failure the input is returned as is, so plain C names pass through unchanged.
  if (status != 0 || plain == nullptr) return mangled;
  std::string out(plain);
  std::free(plain);
  return out;
}

Symbols::Symbols() {
  int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  Elf64_Ehdr eh;
  // Accepts only a 64-bit ELF whose section header size matches Elf64_Shdr and whose section count
  // is between 1 and 4095.
  if (ReadAt(fd, &eh, sizeof eh, 0) && std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
      eh.e_ident[EI_CLASS] == ELFCLASS64 && eh.e_shentsize == sizeof(Elf64_Shdr) && eh.e_shnum > 0 &&
      eh.e_shnum < 4096) {
    std::vector<Elf64_Shdr> sh(eh.e_shnum);
    if (ReadAt(fd, sh.data(), sh.size() * sizeof(Elf64_Shdr), static_cast<off_t>(eh.e_shoff))) {
      const uintptr_t bias = MainProgramBias();
      for (const auto& s : sh) {
        // sh_link names the string table section. An index out of range, or an entry size that is
        // not Elf64_Sym, skips this table.
        if (s.sh_type != SHT_SYMTAB || s.sh_link >= sh.size() || s.sh_entsize != sizeof(Elf64_Sym)) continue;
        const auto& strs = sh[s.sh_link];
        // Bounded: a symbol table is read whole only when it is sane.
        if (s.sh_size > (512u << 20) || strs.sh_size > (512u << 20)) continue;
        // Integer division drops a trailing partial entry.
        std::vector<Elf64_Sym> syms(s.sh_size / sizeof(Elf64_Sym));
        std::string names(strs.sh_size, '\0');
        if (!ReadAt(fd, syms.data(), syms.size() * sizeof(Elf64_Sym), static_cast<off_t>(s.sh_offset)) ||
            !ReadAt(fd, names.data(), names.size(), static_cast<off_t>(strs.sh_offset))) {
          continue;
        }
        for (const auto& y : syms) {
          // Keeps only function symbols with a nonzero value and a name offset inside the table.
          // c_str guarantees a final zero, so a name cannot run past the end.
          if (ELF64_ST_TYPE(y.st_info) != STT_FUNC || y.st_value == 0 || y.st_name >= names.size()) continue;
          const char* n = names.c_str() + y.st_name;
          uintptr_t start = bias + y.st_value;
          // A zero-size symbol still covers its own start byte. Size 0 at 0x2000 matches only
          // 0x2000.
          exe_.push_back(Sym{start, start + std::max<uint64_t>(y.st_size, 1), n});
        }
      }
    }
  }
  close(fd);
  // Name's binary search needs this order. Overlapping symbols are kept as they are.
  std::sort(exe_.begin(), exe_.end(), [](const Sym& a, const Sym& b) { return a.start < b.start; });
}

std::string Symbols::Name(uintptr_t addr) const {
  // upper_bound finds the first start above addr. Take starts 0x100 (end 0x180) and 0x200: 0x150
  // steps back to 0x100 and matches, while 0x190 fails the end check and goes to dladdr.
  auto it = std::upper_bound(exe_.begin(), exe_.end(), addr, [](uintptr_t a, const Sym& s) { return a < s.start; });
  if (it != exe_.begin()) {
    --it;
    if (addr < it->end) return Demangle(it->name);
  }
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(addr), &info) != 0 && info.dli_sname != nullptr) {
    return Demangle(info.dli_sname);
  }
  // The profile builder replaces an empty name with the hex address.
  return "";
}

std::vector<Mapping> ExecutableMappings() {
  std::vector<Mapping> out;
  std::ifstream in("/proc/self/maps");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode, file;
    fields >> range >> perms >> offset >> dev >> inode;
    // The path is the rest of the line, so paths with spaces survive. Anonymous mappings get an
    // empty file.
    std::getline(fields >> std::ws, file);
    // The third permission character marks an executable mapping.
    if (perms.size() < 3 || perms[2] != 'x') continue;
    size_t dash = range.find('-');
    if (dash == std::string::npos) continue;
    Mapping m;
    // The fields are parsed as hex. Malformed text yields 0.
    m.start = std::strtoull(range.substr(0, dash).c_str(), nullptr, 16);
    m.limit = std::strtoull(range.substr(dash + 1).c_str(), nullptr, 16);
    m.offset = std::strtoull(offset.c_str(), nullptr, 16);
    m.file = file;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace zq::agents::prof
