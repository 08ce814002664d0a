// The image comparison: vector table first (a wrong one says at once which program is there),
// then one CRC-32 per loaded section.
#include "image_compare.h"

#include <cstdio>

namespace boardcheck {

namespace {

// The STM32F1's flash, where the image's loadable bytes stand (.data's initial values too).
constexpr uint32_t kFlashStart = 0x08000000, kFlashEnd = 0x08100000;

bool in_flash(const elf::ElfSection &s) {
  return s.load_addr >= kFlashStart && s.load_addr < kFlashEnd &&
         s.data.size() <= kFlashEnd - s.load_addr;
}

std::string hex32(uint32_t v) {
  char b[12];
  std::snprintf(b, sizeof b, "0x%08x", v);
  return b;
}

uint32_t word_at(const std::string &bytes, size_t off) {
  return static_cast<uint8_t>(bytes[off]) | static_cast<uint8_t>(bytes[off + 1]) << 8 |
         static_cast<uint8_t>(bytes[off + 2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[off + 3])) << 24;
}

}  // namespace

uint32_t gdb_crc32(const uint8_t *data, size_t len, uint32_t crc) {
  for (size_t i = 0; i < len; ++i) {
    crc ^= static_cast<uint32_t>(data[i]) << 24;
    for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

ImageComparison compare_image(RspClient &gdb, const elf::ElfImage &img) {
  ImageComparison out;
  std::vector<const elf::ElfSection *> flash;
  for (const elf::ElfSection &s : img.sections()) {
    if (in_flash(s)) flash.push_back(&s);
  }
  if (flash.empty()) {
    out.difference = "it loads nothing into flash";
    return out;
  }
  // The vector table: the section at the start of flash, read back word by word.
  const elf::ElfSection &first = *flash.front();
  if (first.load_addr == kFlashStart) {
    const size_t n = first.data.size() & ~size_t{3};
    std::string got;
    if (!gdb.read_mem(kFlashStart, static_cast<uint32_t>(n), &got) || got.size() != n) {
      out.difference = "the target's vector table at " + hex32(kFlashStart) + " cannot be read";
      return out;
    }
    const std::string want(first.data.begin(), first.data.begin() + static_cast<long>(n));
    for (size_t off = 0; off < n; off += 4) {
      if (word_at(got, off) == word_at(want, off)) continue;
      out.difference = "vector table word " + std::to_string(off / 4) + " at " +
                       hex32(kFlashStart + static_cast<uint32_t>(off)) + " reads " +
                       hex32(word_at(got, off)) + ", the image has " + hex32(word_at(want, off));
      if (off == 4) out.difference += " (the reset handler)";
      return out;
    }
  }
  for (const elf::ElfSection *s : flash) {
    const uint32_t len = static_cast<uint32_t>(s->data.size());
    const uint32_t want = gdb_crc32(s->data.data(), s->data.size());
    std::optional<uint32_t> got = gdb.crc(s->load_addr, len);
    if (!got) {
      std::string bytes;
      if (!gdb.read_mem(s->load_addr, len, &bytes) || bytes.size() != len) {
        out.difference = s->name + " at " + hex32(s->load_addr) + " cannot be read";
        return out;
      }
      got = gdb_crc32(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    }
    if (*got != want) {
      out.difference = s->name + " (" + std::to_string(len) + " bytes at " + hex32(s->load_addr) +
                       ") has CRC-32 " + hex32(*got) + " on the target, " + hex32(want) +
                       " in the image";
      return out;
    }
    ++out.sections;
  }
  out.same = true;
  return out;
}

}  // namespace boardcheck
