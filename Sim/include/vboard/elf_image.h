// The ELF reader the board loads its image with; it lives in common/elf, shared with the board
// check, and keeps its names in the board's namespace here.
#pragma once

#include "elf/elf_image.h"

namespace vboard {

using elf::ElfError;
using elf::ElfImage;
using elf::ElfSegment;
using elf::ElfSymbol;

}  // namespace vboard
