// The JTAG-DP's scans and registers and the AHB-AP's transfers onto the system bus.
#include "dap.h"

namespace vboard::jtag {

namespace {

constexpr uint32_t kCswSize = 0x7u, kCswAddrIncSingle = 1u << 4, kCswDeviceEn = 1u << 6;
// Size, single auto-increment (this AP has no packed mode: writing it reads back off), and
// the bus protection bits.
constexpr uint32_t kCswWritable = kCswSize | kCswAddrIncSingle | (0x7Fu << 24);
constexpr uint32_t kCtrlWritable = 0x54FFFF0Du;  // ORUNDETECT, TRNMODE, MASKLANE, TRNCNT, REQs
constexpr uint32_t kSticky = JtagDp::STICKYORUN | JtagDp::STICKYCMP | JtagDp::STICKYERR;

}  // namespace

void AhbAp::reset() {
  csw_ = kCswReset;
  tar_ = 0;
}

void AhbAp::advance() {
  // The Cortex-M3's AHB-AP increments within a 4 KiB block (the architecture promises 1 KiB):
  // the upper bits stay as written.
  if (csw_ & kCswAddrIncSingle) tar_ = (tar_ & ~0xFFFu) | ((tar_ + size_bytes()) & 0xFFFu);
}

bool AhbAp::drw_read(uint32_t at, unsigned size, uint32_t *value) {
  // The data comes on the byte lanes of its address: a byte at TAR+1 in bits 15:8.
  const uint32_t aligned = at & ~(size - 1);
  uint32_t v = 0;
  if (!mem_.read(aligned, size, &v)) return false;
  *value = size == 4 ? v : v << (8 * (aligned & 3u));
  return true;
}

bool AhbAp::drw_write(uint32_t at, unsigned size, uint32_t value) {
  const uint32_t aligned = at & ~(size - 1);
  const uint32_t v =
      size == 4 ? value : (value >> (8 * (aligned & 3u))) & ((1u << (8 * size)) - 1u);
  return mem_.write(aligned, size, v);
}

bool AhbAp::read(uint32_t addr, uint32_t *value) {
  switch (addr) {
    case CSW:
      *value = csw_ | kCswDeviceEn;
      return true;
    case TAR:
      *value = tar_;
      return true;
    case DRW: {
      if ((csw_ & kCswSize) > 2) {
        *value = 0;
        return false;  // a reserved size: the transfer errors
      }
      const bool ok = drw_read(tar_, size_bytes(), value);
      if (!ok) *value = 0;
      advance();
      return ok;
    }
    case BD0:
    case BD0 + 4:
    case BD0 + 8:
    case BD0 + 12: {
      const bool ok = mem_.read((tar_ & ~0xFu) + (addr - BD0), 4, value);
      if (!ok) *value = 0;
      return ok;
    }
    case BASE:
      *value = kBase;
      return true;
    case IDR:
      *value = kIdr;
      return true;
    default:
      *value = 0;  // reserved AP registers read as zero
      return true;
  }
}

bool AhbAp::write(uint32_t addr, uint32_t value) {
  switch (addr) {
    case CSW:
      csw_ = value & kCswWritable;
      return true;
    case TAR:
      tar_ = value;
      return true;
    case DRW: {
      if ((csw_ & kCswSize) > 2) return false;
      const bool ok = drw_write(tar_, size_bytes(), value);
      advance();
      return ok;
    }
    case BD0:
    case BD0 + 4:
    case BD0 + 8:
    case BD0 + 12:
      return mem_.write((tar_ & ~0xFu) + (addr - BD0), 4, value);
    default:
      return true;  // read-only and reserved registers ignore writes
  }
}

unsigned JtagDp::dr_length(uint32_t ir) const {
  switch (ir) {
    case IR_ABORT:
    case IR_DPACC:
    case IR_APACC:
      return 35;
    case IR_IDCODE:
      return 32;
    default:
      return 1;  // BYPASS, and the instructions this DP does not have
  }
}

uint64_t JtagDp::capture_dr(uint32_t ir) {
  switch (ir) {
    case IR_IDCODE:
      return kIdcode;
    case IR_ABORT:
    case IR_DPACC:
    case IR_APACC:
      // The previous access's read data, and that it is complete (every access here finishes
      // within its own scan, so a scan never meets WAIT).
      return (uint64_t{read_result_} << 3) | ACK_OK_FAULT;
    default:
      return 0;
  }
}

void JtagDp::update_dr(uint32_t ir, uint64_t value) {
  const bool read = (value & 1u) != 0;
  const uint32_t a = static_cast<uint32_t>((value >> 1) & 3u) << 2;
  const auto data = static_cast<uint32_t>(value >> 3);
  switch (ir) {
    case IR_DPACC:
      dp_access(read, a, data);
      break;
    case IR_APACC:
      ap_access(read, a, data);
      break;
    case IR_ABORT:
      // DAPABORT ends a transfer in progress; there never is one for long. The sticky flags
      // of a JTAG-DP clear through CTRL/STAT, not here.
      break;
    default:
      break;
  }
}

void JtagDp::power_on() {
  ctrl_ = 0;
  sticky_ = 0;
  select_ = 0;
  read_result_ = 0;
  ap_.reset();
}

uint32_t JtagDp::ctrl_stat() const {
  uint32_t v = ctrl_ | sticky_;
  // The power and reset controllers acknowledge at once.
  if (ctrl_ & CDBGPWRUPREQ) v |= CDBGPWRUPACK;
  if (ctrl_ & CSYSPWRUPREQ) v |= CSYSPWRUPACK;
  if (ctrl_ & CDBGRSTREQ) v |= CDBGRSTACK;
  return v;
}

void JtagDp::dp_access(bool read, uint32_t a, uint32_t value) {
  if (read) {
    switch (a) {
      case CTRL_STAT:
        read_result_ = ctrl_stat();
        break;
      case SELECT:
        read_result_ = select_;
        break;
      default:
        read_result_ = 0;  // reserved and RDBUFF read as zero on a JTAG-DP
        break;
    }
    return;
  }
  switch (a) {
    case CTRL_STAT:
      sticky_ &= ~(value & kSticky);  // write 1 to clear
      ctrl_ = value & kCtrlWritable;
      break;
    case SELECT:
      select_ = value & 0xFF0000F1u;  // APSEL, APBANKSEL, CTRLSEL
      break;
    default:
      break;
  }
}

void JtagDp::ap_access(bool read, uint32_t a, uint32_t value) {
  // No transfer starts while a sticky flag is set, nor while the debug domain is unpowered.
  if ((sticky_ & kSticky) || !(ctrl_ & CDBGPWRUPREQ)) {
    if (!(ctrl_ & CDBGPWRUPREQ)) sticky_ |= STICKYERR;
    if (read) read_result_ = 0;
    ++errors_;
    return;
  }
  if ((select_ >> 24) != 0) {
    if (read) read_result_ = 0;  // no AP at that APSEL: reads as zero, writes ignored
    return;
  }
  const uint32_t reg = (select_ & 0xF0u) | a;
  bool ok;
  if (read) {
    ok = ap_.read(reg, &read_result_);
  } else {
    ok = ap_.write(reg, value);
  }
  if (!ok) {
    sticky_ |= STICKYERR;
    ++errors_;
  }
}

}  // namespace vboard::jtag
