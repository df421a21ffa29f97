// Symbols: names of code addresses of this process, for profiles.
//
// The program's own functions are read from the symbol table of
// /proc/self/exe (so functions that are not exported are named too);
// addresses in shared libraries go through dladdr. Names are demangled.
// Load once per profile write; thread-safe for reading after Load.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zq::agents::prof {

class Symbols {
 public:
  Symbols();
  // "" when no symbol covers the address.
  std::string Name(uintptr_t addr) const;

 private:
  struct Sym {
    uintptr_t start;
    uintptr_t end;
    std::string name;  // mangled
  };
  std::vector<Sym> exe_;  // sorted by start, load bias applied
};

std::string Demangle(const std::string& mangled);

// Executable mappings of /proc/self/maps.
struct Mapping {
  uint64_t start = 0;
  uint64_t limit = 0;
  uint64_t offset = 0;
  std::string file;
};
std::vector<Mapping> ExecutableMappings();

}  // namespace zq::agents::prof
