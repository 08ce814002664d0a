// Whether the target's flash holds the image the check was given: its vector table word by word,
// then a CRC-32 of each section the image loads into flash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "elf/elf_image.h"
#include "rsp_client.h"

namespace boardcheck {

// GDB's CRC-32 (qCRC, `compare-sections`): polynomial 0x04C11DB7, most significant bit first,
// starting from 0xFFFFFFFF, not inverted at the end.
uint32_t gdb_crc32(const uint8_t *data, size_t len, uint32_t crc = 0xFFFFFFFFu);

struct ImageComparison {
  bool same = false;
  std::string difference;  // what differs first, in one line, when !same
  size_t sections = 0;     // the sections compared
};

// Compares through the server's qCRC where it has one, else by reading the flash back.
ImageComparison compare_image(RspClient &gdb, const elf::ElfImage &img);

}  // namespace boardcheck
