// The Cortex-M3's debug access port as JTAG reaches it: the JTAG-DP (its TAP's instructions,
// the 35-bit DPACC/APACC/ABORT scans with posted reads, CTRL/STAT with the power-up handshake
// and the sticky flags, SELECT, RDBUFF) and the AHB-AP behind it (CSW, TAR, DRW with byte
// lanes and auto-increment, BD0-BD3, BASE, IDR), which reaches the chip's bus.
#pragma once

#include <cstdint>

#include "tap.h"

namespace vboard::jtag {

// The system bus as the AHB-AP drives it: one access of 1, 2 or 4 bytes (the value in the low
// bits). False where nothing answers or the slave signals an error.
class MemoryPort {
 public:
  virtual ~MemoryPort() = default;
  virtual bool read(uint32_t addr, unsigned size, uint32_t *value) = 0;
  virtual bool write(uint32_t addr, unsigned size, uint32_t value) = 0;
};

class AhbAp {
 public:
  static constexpr uint32_t CSW = 0x00, TAR = 0x04, DRW = 0x0C, BD0 = 0x10, BASE = 0xF8, IDR = 0xFC;
  // The AHB-AP of the STM32F103's Cortex-M3 r1p1: revision 1, a MEM-AP on AHB by ARM, as
  // probes read it on the part (revision 2 is the Cortex-M4's).
  static constexpr uint32_t kIdr = 0x14770011u;
  // The ROM table at 0xE00FF000, entries present (format 1, present 1).
  static constexpr uint32_t kBase = 0xE00FF003u;
  static constexpr uint32_t kCswReset = 0x03000042u;

  explicit AhbAp(MemoryPort &mem) : mem_(mem) {}
  // An AP register access at this address (APBANKSEL:A[3:2]); false on a bus error.
  bool read(uint32_t addr, uint32_t *value);
  bool write(uint32_t addr, uint32_t value);
  void reset();

 private:
  unsigned size_bytes() const { return 1u << (csw_ & 7u); }
  void advance();
  bool drw_read(uint32_t at, unsigned size, uint32_t *value);
  bool drw_write(uint32_t at, unsigned size, uint32_t value);

  MemoryPort &mem_;
  uint32_t csw_ = kCswReset;
  uint32_t tar_ = 0;
};

class JtagDp : public TapDevice {
 public:
  // IR values of the JTAG-DP (4 bits).
  static constexpr uint32_t IR_ABORT = 0x8, IR_DPACC = 0xA, IR_APACC = 0xB, IR_IDCODE = 0xE,
                            IR_BYPASS = 0xF;
  // The Cortex-M3's JTAG-DP, r1p1.
  static constexpr uint32_t kIdcode = 0x3BA00477u;
  // DP registers by A[3:2].
  static constexpr uint32_t CTRL_STAT = 0x4, SELECT = 0x8, RDBUFF = 0xC;
  // ACK of a DPACC/APACC scan (JTAG has no separate FAULT: errors go to the sticky flags).
  static constexpr uint32_t ACK_OK_FAULT = 0x2, ACK_WAIT = 0x1;
  // CTRL/STAT fields.
  static constexpr uint32_t ORUNDETECT = 1u << 0, STICKYORUN = 1u << 1, STICKYCMP = 1u << 4,
                            STICKYERR = 1u << 5, READOK = 1u << 6, CDBGRSTREQ = 1u << 26,
                            CDBGRSTACK = 1u << 27, CDBGPWRUPREQ = 1u << 28, CDBGPWRUPACK = 1u << 29,
                            CSYSPWRUPREQ = 1u << 30, CSYSPWRUPACK = 1u << 31;

  explicit JtagDp(MemoryPort &mem) : ap_(mem) {}
  unsigned ir_length() const override { return 4; }
  uint32_t reset_instruction() const override { return IR_IDCODE; }
  unsigned dr_length(uint32_t ir) const override;
  uint64_t capture_dr(uint32_t ir) override;
  void update_dr(uint32_t ir, uint64_t value) override;
  // Power-on reset of the debug domain.
  void power_on();
  uint32_t ctrl_stat() const;
  // AP accesses that failed on the bus or to a missing AP (each sets STICKYERR).
  uint64_t errors() const { return errors_; }

 private:
  void dp_access(bool read, uint32_t a, uint32_t value);
  void ap_access(bool read, uint32_t a, uint32_t value);

  AhbAp ap_;
  uint32_t ctrl_ = 0;  // the request bits, TRNMODE, TRNCNT, MASKLANE, ORUNDETECT
  uint32_t sticky_ = 0;
  uint32_t select_ = 0;
  uint32_t read_result_ = 0;  // captured by the next DPACC/APACC scan
  uint64_t errors_ = 0;
};

}  // namespace vboard::jtag
