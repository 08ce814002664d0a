// A small reader for the ELF32 little-endian ARM executables the firmware build makes: loadable
// segments by physical address, the sections they carry, and the symbol table for names,
// addresses and "which function is this". Used by the virtual board (to load and describe the
// image) and by the board check (to find its stop and to compare the target's flash).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace elf {

struct ElfError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ElfSegment {
  uint32_t paddr = 0;  // load address (LMA): where the bytes sit in flash or RAM at power-on
  uint32_t vaddr = 0;
  uint32_t memsz = 0;  // bytes past the file data up to memsz are zero
  std::vector<uint8_t> data;
};

// A section with contents in the file that a loader writes (.isr_vector, .text, .data...).
struct ElfSection {
  std::string name;
  uint32_t addr = 0;       // where the program uses it (VMA)
  uint32_t load_addr = 0;  // where its bytes are written (LMA): .data's initial values in flash
  std::vector<uint8_t> data;
};

struct ElfSymbol {
  std::string name;
  uint32_t value = 0;  // for a Thumb function, bit 0 is set
  uint32_t size = 0;
  bool function = false;
  bool weak = false;  // a weak alias yields to a global symbol at the same address
};

class ElfImage {
 public:
  // Throws ElfError naming the file and what is wrong with it.
  static ElfImage load(const std::string &path);
  static ElfImage parse(const std::vector<uint8_t> &bytes, const std::string &what);

  uint32_t entry() const { return entry_; }
  const std::vector<ElfSegment> &segments() const { return segments_; }
  // The loaded sections in file order.
  const std::vector<ElfSection> &sections() const { return sections_; }
  std::optional<ElfSymbol> symbol(const std::string &name) const;
  // Name of the function whose code contains addr (Thumb bit ignored), or "" if none does.
  std::string function_at(uint32_t addr) const;

 private:
  uint32_t entry_ = 0;
  std::vector<ElfSegment> segments_;
  std::vector<ElfSection> sections_;
  std::vector<ElfSymbol> symbols_;
  std::vector<size_t> functions_;  // indices into symbols_, sorted by start address
};

}  // namespace elf
