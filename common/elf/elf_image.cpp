// ELF32 parsing: header checks, PT_LOAD segments, the sections they load and the .symtab of an
// ARM executable.
#include "elf/elf_image.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace elf {

namespace {

constexpr uint16_t kEtExec = 2;
constexpr uint16_t kEmArm = 40;
constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kShtProgbits = 1;
constexpr uint32_t kShtSymtab = 2;
constexpr uint32_t kShfAlloc = 2;
constexpr uint8_t kSttFunc = 2;
constexpr uint8_t kStbWeak = 2;

class Reader {
 public:
  Reader(const std::vector<uint8_t> &b, const std::string &what) : b_(b), what_(what) {}
  uint32_t u32(size_t off) const {
    need(off, 4);
    return b_[off] | (b_[off + 1] << 8) | (b_[off + 2] << 16) |
           (static_cast<uint32_t>(b_[off + 3]) << 24);
  }
  uint16_t u16(size_t off) const {
    need(off, 2);
    return static_cast<uint16_t>(b_[off] | (b_[off + 1] << 8));
  }
  uint8_t u8(size_t off) const {
    need(off, 1);
    return b_[off];
  }
  void need(size_t off, size_t len) const {
    if (off > b_.size() || len > b_.size() - off)
      fail("truncated (needs byte " + std::to_string(off + len) + ")");
  }
  [[noreturn]] void fail(const std::string &why) const { throw ElfError(what_ + ": " + why); }
  const std::vector<uint8_t> &bytes() const { return b_; }

 private:
  const std::vector<uint8_t> &b_;
  const std::string &what_;
};

}  // namespace

ElfImage ElfImage::load(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw ElfError(path + ": cannot open");
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return parse(bytes, path);
}

ElfImage ElfImage::parse(const std::vector<uint8_t> &bytes, const std::string &what) {
  Reader r(bytes, what);
  if (bytes.size() < 4 || std::memcmp(bytes.data(),
                                      "\x7F"
                                      "ELF",
                                      4) != 0)
    r.fail("not an ELF file");
  if (r.u8(4) != 1) r.fail("not a 32-bit ELF file");
  if (r.u8(5) != 1) r.fail("not little-endian");
  if (r.u16(16) != kEtExec) r.fail("not an executable (ET_EXEC)");
  if (r.u16(18) != kEmArm) r.fail("not an ARM executable");

  ElfImage img;
  img.entry_ = r.u32(24);
  const uint32_t phoff = r.u32(28), shoff = r.u32(32);
  const uint16_t phentsize = r.u16(42), phnum = r.u16(44);
  const uint16_t shentsize = r.u16(46), shnum = r.u16(48);

  for (uint32_t i = 0; i < phnum; ++i) {
    const size_t ph = phoff + static_cast<size_t>(i) * phentsize;
    if (r.u32(ph) != kPtLoad) continue;
    const uint32_t offset = r.u32(ph + 4), filesz = r.u32(ph + 16), memsz = r.u32(ph + 20);
    if (memsz == 0) continue;
    if (filesz > memsz) r.fail("segment " + std::to_string(i) + " has filesz > memsz");
    r.need(offset, filesz);
    ElfSegment s;
    s.vaddr = r.u32(ph + 8);
    s.paddr = r.u32(ph + 12);
    s.memsz = memsz;
    s.data.assign(bytes.begin() + offset, bytes.begin() + offset + filesz);
    img.segments_.push_back(std::move(s));
  }
  if (img.segments_.empty()) r.fail("no loadable segment");

  // Loaded sections: allocated, with contents, inside a segment's file data. Their load address
  // follows from that segment's (a section's own address is where the program uses it).
  const uint16_t shstrndx = r.u16(50);
  const size_t names_sh = shoff + static_cast<size_t>(shstrndx) * shentsize;
  const uint32_t names_off = shnum > shstrndx ? r.u32(names_sh + 16) : 0;
  const uint32_t names_size = shnum > shstrndx ? r.u32(names_sh + 20) : 0;
  r.need(names_off, names_size);
  for (uint32_t i = 0; i < shnum; ++i) {
    const size_t sh = shoff + static_cast<size_t>(i) * shentsize;
    const uint32_t size = r.u32(sh + 20);
    if (r.u32(sh + 4) != kShtProgbits || (r.u32(sh + 8) & kShfAlloc) == 0 || size == 0) continue;
    const uint32_t off = r.u32(sh + 16);
    r.need(off, size);
    for (uint32_t p = 0; p < phnum; ++p) {
      const size_t ph = phoff + static_cast<size_t>(p) * phentsize;
      const uint32_t seg_off = r.u32(ph + 4), filesz = r.u32(ph + 16);
      if (r.u32(ph) != kPtLoad || off < seg_off || off - seg_off >= filesz ||
          size > filesz - (off - seg_off))
        continue;
      ElfSection s;
      const uint32_t name = r.u32(sh);
      if (name < names_size) {
        const char *n = reinterpret_cast<const char *>(bytes.data()) + names_off + name;
        s.name.assign(n, strnlen(n, names_size - name));
      }
      s.addr = r.u32(sh + 12);
      s.load_addr = r.u32(ph + 12) + (off - seg_off);
      s.data.assign(bytes.begin() + off, bytes.begin() + off + size);
      img.sections_.push_back(std::move(s));
      break;
    }
  }

  for (uint32_t i = 0; i < shnum; ++i) {
    const size_t sh = shoff + static_cast<size_t>(i) * shentsize;
    if (r.u32(sh + 4) != kShtSymtab) continue;
    const uint32_t off = r.u32(sh + 16), size = r.u32(sh + 20), link = r.u32(sh + 24);
    const uint32_t entsize = r.u32(sh + 36);
    if (entsize < 16) r.fail("bad symbol table entry size");
    const size_t strsh = shoff + static_cast<size_t>(link) * shentsize;
    const uint32_t stroff = r.u32(strsh + 16), strsize = r.u32(strsh + 20);
    r.need(stroff, strsize);
    for (uint32_t e = 0; e + entsize <= size; e += entsize) {
      const size_t sym = off + e;
      const uint32_t name = r.u32(sym);
      if (name == 0 || name >= strsize) continue;
      const char *s = reinterpret_cast<const char *>(bytes.data()) + stroff + name;
      ElfSymbol out;
      out.name.assign(s, strnlen(s, strsize - name));
      out.value = r.u32(sym + 4);
      out.size = r.u32(sym + 8);
      out.function = (r.u8(sym + 12) & 0xFu) == kSttFunc;
      out.weak = (r.u8(sym + 12) >> 4) == kStbWeak;
      if (out.name.empty() || out.name[0] == '$') continue;  // mapping symbols ($t, $d)
      img.symbols_.push_back(std::move(out));
    }
  }
  for (size_t i = 0; i < img.symbols_.size(); ++i) {
    if (img.symbols_[i].function) img.functions_.push_back(i);
  }
  const auto &syms = img.symbols_;
  std::sort(img.functions_.begin(), img.functions_.end(), [&syms](size_t a, size_t b) {
    const uint32_t va = syms[a].value & ~1u, vb = syms[b].value & ~1u;
    // At one address the strong name sorts last, where the lookup below finds it first.
    return va != vb ? va < vb : syms[a].weak && !syms[b].weak;
  });
  return img;
}

std::optional<ElfSymbol> ElfImage::symbol(const std::string &name) const {
  for (const ElfSymbol &s : symbols_) {
    if (s.name == name) return s;
  }
  return std::nullopt;
}

std::string ElfImage::function_at(uint32_t addr) const {
  addr &= ~1u;
  // The code at 0 is the boot alias of flash at 0x08000000.
  if (addr < 0x00010000u) addr += 0x08000000u;
  auto it =
      std::upper_bound(functions_.begin(), functions_.end(), addr,
                       [this](uint32_t a, size_t i) { return a < (symbols_[i].value & ~1u); });
  while (it != functions_.begin()) {
    --it;
    const ElfSymbol &f = symbols_[*it];
    const uint32_t start = f.value & ~1u;
    if (addr < start + std::max<uint32_t>(f.size, 2)) return f.name;
    if (f.size != 0) break;
  }
  return "";
}

}  // namespace elf
