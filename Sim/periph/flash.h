// The flash interface: the access control register (wait states, prefetch) and the program
// and erase controller (FPEC): the key sequence and LOCK, half-word programming, page and mass
// erase with BSY and EOP, the PGERR and WRPRTERR errors and their interrupt, and the option
// bytes: their key (OPTWRE), erase and programming, and the read and write protection they
// load at reset.
#pragma once

#include <functional>

#include "option_bytes.h"
#include "register_model.h"
#include "vboard/soc_types.h"

namespace vboard {

class Flash final : public RegisterModel {
 public:
  static constexpr uint32_t kBase = 0x40022000;
  static constexpr uint32_t ACR = 0x00, KEYR = 0x04, OPTKEYR = 0x08, SR = 0x0C, CR = 0x10,
                            AR = 0x14, OBR = 0x1C, WRPR = 0x20;
  static constexpr uint32_t KEY1 = 0x45670123u, KEY2 = 0xCDEF89ABu;
  // FLASH_SR.
  static constexpr uint32_t SR_BSY = 1u << 0, SR_PGERR = 1u << 2, SR_WRPRTERR = 1u << 4,
                            SR_EOP = 1u << 5;
  // FLASH_CR.
  static constexpr uint32_t CR_PG = 1u << 0, CR_PER = 1u << 1, CR_MER = 1u << 2, CR_OPTPG = 1u << 4,
                            CR_OPTER = 1u << 5, CR_STRT = 1u << 6, CR_LOCK = 1u << 7,
                            CR_OPTWRE = 1u << 9, CR_ERRIE = 1u << 10, CR_EOPIE = 1u << 12;
  static constexpr uint32_t kPageSize = 1024;
  // Typical times of the medium-density parts: half-word programming, page and mass erase.
  static constexpr Picos kProgramTime = 52'500'000, kPageEraseTime = ms(20),
                         kMassEraseTime = ms(20);
  // Pages 0-3 (4 KiB) are write-protected whenever read protection is on.
  static constexpr uint32_t kReadProtectedPages = 4;

  // The flash global interrupt (end of operation, errors).
  static constexpr int kIrq = 4;

  explicit Flash(Scheduler &sched, InterruptSink *irqs = nullptr)
      : RegisterModel(sched, Bus::ahb), irqs_(irqs), done_(sched), window_(*this) {
    reset();
  }
  const char *name() const override { return "FLASH"; }
  uint32_t base() const override { return kBase; }
  uint32_t size() const override { return 0x400; }
  void reset() override;

  // The system clock in use; too few wait states for it is a fault (the core would fetch
  // garbage from the flash array).
  void set_sysclk(uint32_t hz);
  uint32_t latency() const { return acr_ & 7u; }

  // The array the controller programs; changed(offset, length) follows every change of it.
  void attach_array(uint8_t *data, uint32_t size, std::function<void(uint32_t, uint32_t)> changed);
  // A store into the array (offset from its start). False: the bus answers with an error (no
  // PG, a width other than a half-word). Operations the debug port starts while it holds
  // the core complete at once: emulated time stands still then, the controller's does not.
  bool array_write(uint32_t offset, unsigned width, uint32_t value);
  // Whether an access comes from the debug port (set around it by the core's debug path).
  void set_debug_access(bool on) { debug_access_ = on; }
  // A read of the array waits for the operation in progress: it ends now.
  void finish_pending();
  bool busy() const { return busy_; }
  // FLASH_WRPR as the option bytes load it: a 0 bit protects its four pages.
  void set_write_protection(uint32_t wrpr) { wrpr_ = wrpr; }

  // The option bytes at 0x1FFFF800 as the bus sees them: reads give the stored bytes, a
  // half-word store with OPTPG programs one. They are flash: a reset keeps them and loads
  // FLASH_OBR and FLASH_WRPR from them.
  Peripheral &option_window() { return window_; }
  const OptionBytes &option_bytes() const { return ob_; }
  OptionByteState option_state() const;
  // FLASH_OBR.RDPRT as loaded: the debug port then reads no flash, and pages 0-3 (all pages
  // in debug mode) take no programming or erase.
  bool read_protected() const { return (obr_ & OptionBytes::OBR_RDPRT) != 0; }
  // Whether halting debug is on (DHCSR.C_DEBUGEN), asked while read protection is on: PM0075
  // protects every page against programming and page erase in debug mode.
  void set_debug_mode(std::function<bool()> on) { debug_mode_ = std::move(on); }

 protected:
  uint32_t read_word(uint32_t offset) override;
  void write_word(uint32_t offset, uint32_t value, uint32_t lanes) override;
  std::vector<RegSlot> registers() override;

 private:
  void check() const;
  // Raises or lowers the interrupt line when EOP or an error meets its enable.
  void update_irq();
  void write_cr(uint32_t value, uint32_t lanes);
  // Marks the controller busy until `span` from now (at once for the debug port).
  void start(Picos span);
  bool protected_page(uint32_t offset) const;
  bool in_debug_mode() const { return debug_access_ || (debug_mode_ && debug_mode_()); }
  // A write to FLASH_KEYR or FLASH_OPTKEYR: KEY1 then KEY2 completes the sequence (true); a
  // wrong key locks the sequence out until reset and is a bus error.
  bool key_write(int &step, bool &locked_out, uint32_t value, const char *reg);
  void erase_option_bytes();
  // A store into the option bytes (offset from 0x1FFFF800); false: a bus error.
  bool option_write(uint32_t offset, unsigned width, uint32_t value);

  // The option-byte block on the bus, owned by the controller that programs it.
  struct Window final : Peripheral {
    explicit Window(Flash &f) : flash(f) {}
    const char *name() const override { return "option bytes"; }
    uint32_t base() const override { return OptionBytes::kBase; }
    uint32_t size() const override { return OptionBytes::kSize; }
    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, uint32_t value, unsigned width) override;
    void reset() override {}
    Flash &flash;
  };

  uint32_t acr_ = 0;
  uint32_t sysclk_ = 8'000'000;
  uint32_t sr_ = 0, cr_ = 0, ar_ = 0;
  // Loaded from the option bytes at reset, not reset values of their own.
  uint32_t obr_ = 0, wrpr_ = 0;
  InterruptSink *irqs_;
  bool irq_ = false;
  int key_step_ = 0;         // 1 once KEY1 came; the sequence completes with KEY2
  bool locked_out_ = false;  // a wrong key: locked until the next reset
  int opt_key_step_ = 0;     // the same for FLASH_OPTKEYR, which sets OPTWRE
  bool opt_locked_out_ = false;
  OptionBytes ob_;
  std::function<bool()> debug_mode_;
  bool busy_ = false;
  bool debug_access_ = false;
  TimedEvent done_;
  uint8_t *array_ = nullptr;
  uint32_t array_size_ = 0;
  std::function<void(uint32_t, uint32_t)> changed_;
  Window window_;
};

}  // namespace vboard
