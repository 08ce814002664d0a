// AFIO registers. Only the default TIM4 and CAN pin mapping is wired to the GPIO models, so a
// remap of either is reported rather than silently left on the default pins.
#include "afio.h"

namespace vboard {

namespace {

constexpr uint32_t TIM4_REMAP = 1u << 12, CAN_REMAP_Pos = 13, SWJ_CFG_Pos = 24;
constexpr Reg kEvcr{Afio::EVCR, 0, 0xFF, 0, 0};
constexpr Reg kMapr{Afio::MAPR, 0, 0x001FFFFF, 0, 0};  // SWJ_CFG is written but never stored
constexpr Reg kExticr{Afio::EXTICR1, 0, 0xFFFF, 0, 0};
constexpr Reg kMapr2{Afio::MAPR2, 0, 0x3FFF, 0, 0};

}  // namespace

void Afio::reset() {
  load_reset_values(registers());
  swj_ = 0;
}

std::vector<RegSlot> Afio::registers() {
  return {{kEvcr, &evcr_},
          {kMapr, &mapr_},
          {kExticr, &exticr_[0]},
          {reg_at(kExticr, EXTICR2), &exticr_[1]},
          {reg_at(kExticr, EXTICR3), &exticr_[2]},
          {reg_at(kExticr, EXTICR4), &exticr_[3]},
          {kMapr2, &mapr2_}};
}

uint32_t Afio::read_word(uint32_t offset) {
  switch (offset) {
    case EVCR:
      return evcr_;
    case MAPR:
      return mapr_;  // SWJ_CFG reads as 0 here
    case EXTICR1:
    case EXTICR2:
    case EXTICR3:
    case EXTICR4:
      return exticr_[(offset - EXTICR1) / 4];
    case MAPR2:
      return mapr2_;
  }
  no_register(offset);
}

void Afio::write_word(uint32_t offset, uint32_t value, uint32_t lanes) {
  switch (offset) {
    case EVCR:
      evcr_ = apply_write(kEvcr, evcr_, value, lanes);
      break;
    case MAPR: {
      uint32_t v = apply_write(kMapr, mapr_, value, lanes);
      if (v & TIM4_REMAP) not_implemented("TIM4_REMAP = 1 (channels on PD12-PD15)");
      uint32_t can = (v >> CAN_REMAP_Pos) & 3u;
      if (can == 1) forbidden("CAN_REMAP = 01 is not an allowed value");
      if (can != 0) not_implemented("CAN_REMAP = " + std::to_string(can));
      if (lanes & (0xFFu << 24)) {
        uint32_t swj = (value >> SWJ_CFG_Pos) & 7u;
        if (swj == 3 || swj > 4) forbidden("SWJ_CFG = " + std::to_string(swj) + " not allowed");
        swj_ = swj;
      }
      mapr_ = v;
      break;
    }
    case EXTICR1:
    case EXTICR2:
    case EXTICR3:
    case EXTICR4: {
      uint32_t &e = exticr_[(offset - EXTICR1) / 4];
      e = apply_write(kExticr, e, value, lanes);
      break;
    }
    case MAPR2:
      mapr2_ = apply_write(kMapr2, mapr2_, value, lanes);
      break;
    default:
      no_register(offset);
  }
}

}  // namespace vboard
