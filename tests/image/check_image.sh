#!/usr/bin/env bash
# Checks the built firmware image: entry point, vector table slot by slot, section placement,
# and (printed only) the flash and static RAM budgets.
# Usage: check_image.sh <firmware.elf> <entry|vectors|sections|budget>
#        check_image.sh <firmware.elf> debug_info <the same image built without -g>
set -euo pipefail

elf=${1:?usage: check_image.sh <firmware.elf> <check>}
check=${2:?usage: check_image.sh <firmware.elf> <check>}
tools=${ARM_TOOLS_PREFIX:-arm-none-eabi-}

if [[ ! -f "$elf" ]]; then
  echo "FAIL: firmware image $elf not found; build it first:" >&2
  echo "      cmake --preset firmware && cmake --build build/firmware" >&2
  exit 1
fi
for t in readelf nm objcopy objdump; do
  command -v "${tools}$t" >/dev/null || { echo "FAIL: ${tools}$t not installed" >&2; exit 1; }
done

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; }
hex() { printf '0x%08X' "$1"; }

# Address of a symbol (Thumb bit clear, as nm prints it); empty if absent.
sym() { "${tools}nm" "$elf" | awk -v s="$1" '$3 == s { print "0x" $1; exit }'; }

# Address, size and load address of a section; empty if absent.
section() {
  "${tools}readelf" -SW "$elf" | sed 's/\[ */[/' |
    awk -v s="$1" '$2 == s { print "0x" $4, "0x" $6; exit }'
}
load_address() {
  "${tools}readelf" -lW "$elf" | awk -v a="$(printf '%08x' "$1")" \
    '$1 == "LOAD" && $3 == "0x" a { print $4; exit }'
}

check_entry() {
  local entry reset
  entry=$("${tools}readelf" -hW "$elf" | awk '/Entry point address/ { print $4 }')
  reset=$(sym Reset_Handler)
  [[ -n "$reset" ]] || { fail "no Reset_Handler symbol"; return; }
  if (( entry == (reset | 1) )); then
    pass "entry point $(hex "$entry") = Reset_Handler, Thumb"
  else
    fail "entry point $(hex "$entry") is not Reset_Handler $(hex "$reset") | 1"
  fi

  # The start-up steps Reset_Handler calls, in order: SystemInit (a call only when it is not
  # empty and folded away), the data copy and bss fill in line, then the static initialisers
  # and main.
  local calls
  calls=$("${tools}objdump" -d --disassemble=Reset_Handler "$elf" |
    sed -n 's/.*\<bl\>.*<\([^>+]*\)>.*/\1/p' | paste -sd' ')
  if [[ "$calls" =~ ^(SystemInit\ )?__libc_init_array\ main$ ]]; then
    pass "Reset_Handler calls __libc_init_array, then main"
  else
    fail "Reset_Handler calls '${calls}', not __libc_init_array then main"
  fi
}

check_vectors() {
  local addr size
  read -r addr size < <(section .isr_vector)
  [[ -n "${addr:-}" ]] || { fail "no .isr_vector section"; return; }
  (( addr == 0x08000000 )) && pass ".isr_vector at 0x08000000" ||
    fail ".isr_vector at $(hex "$addr"), not at the start of flash"
  (( size == 0x10C )) && pass ".isr_vector is 0x10C bytes" ||
    fail ".isr_vector is $(hex "$size") bytes, not 0x10C"

  local tmp
  tmp=$(mktemp)
  trap 'rm -f "$tmp"' RETURN
  "${tools}objcopy" -O binary --only-section=.isr_vector "$elf" "$tmp"
  local -a w
  read -r -a w < <(od -An -v -tx4 --endian=little -w1024 "$tmp")
  (( ${#w[@]} == 67 )) || { fail "vector table holds ${#w[@]} words, not 67"; return; }
  local i
  for i in "${!w[@]}"; do w[i]=$((16#${w[i]})); done

  # Slot 0: the initial stack pointer, the top of the 20 KiB of RAM.
  (( w[0] == 0x20005000 )) && pass "slot 0x000: initial SP 0x20005000" ||
    fail "slot 0x000: initial SP $(hex "${w[0]}"), not 0x20005000"

  # Named slots: the handler of that name, with the Thumb bit.
  local -A named=([1]=Reset_Handler [2]=NMI_Handler [3]=HardFault_Handler [4]=MemManage_Handler
    [5]=BusFault_Handler [6]=UsageFault_Handler [11]=SVC_Handler [12]=DebugMon_Handler
    [14]=PendSV_Handler [15]=SysTick_Handler [36]=USB_LP_CAN1_RX0_IRQHandler)
  local default
  default=$(sym Default_Handler)
  [[ -n "$default" ]] || { fail "no Default_Handler symbol"; return; }
  for i in $(printf '%s\n' "${!named[@]}" | sort -n); do
    local want
    want=$(sym "${named[$i]}")
    if [[ -z "$want" ]]; then
      fail "slot $(printf '0x%03X' $((4 * i))): symbol ${named[$i]} missing"
    elif (( w[i] == (want | 1) )); then
      pass "slot $(printf '0x%03X' $((4 * i))): ${named[$i]} $(hex "${w[i]}")"
    else
      fail "slot $(printf '0x%03X' $((4 * i))): $(hex "${w[i]}"), not ${named[$i]} $(hex "$want") | 1"
    fi
  done
  # The tick and the CAN receive path must be the application's, not the trap.
  for i in 15 36; do
    (( (w[i] & ~1) != default )) && pass "${named[$i]} is not Default_Handler" ||
      fail "${named[$i]} falls back to Default_Handler: the application's handler is missing"
  done

  # Reserved system slots and the words between IRQ 42 and BootRAM are zero.
  local bad=0
  for i in 7 8 9 10 13 $(seq 59 65); do
    (( w[i] == 0 )) || { fail "slot $(printf '0x%03X' $((4 * i))) should be 0: $(hex "${w[i]}")"; bad=1; }
  done
  (( bad == 0 )) && pass "reserved slots 0x01C-0x028, 0x034 and 0x0EC-0x104 are 0"

  # Every other peripheral interrupt traps in Default_Handler.
  bad=0
  for i in $(seq 16 58); do
    (( i == 36 )) && continue
    (( w[i] == (default | 1) )) || {
      fail "IRQ $((i - 16)) slot $(printf '0x%03X' $((4 * i))): $(hex "${w[i]}"), not Default_Handler"
      bad=1
    }
  done
  (( bad == 0 )) && pass "IRQ 0-42 except 20 -> Default_Handler $(hex $((default | 1)))"

  (( w[66] == 0xF108F85F )) && pass "slot 0x108: BootRAM 0xF108F85F" ||
    fail "slot 0x108: $(hex "${w[66]}"), not BootRAM 0xF108F85F"

  # Every handler slot is a Thumb address inside the code.
  local text_addr text_size
  read -r text_addr text_size < <(section .text)
  bad=0
  for i in $(seq 1 65); do
    (( w[i] == 0 )) && continue
    if (( (w[i] & 1) == 0 || (w[i] & ~1) < text_addr || (w[i] & ~1) >= text_addr + text_size )); then
      fail "slot $(printf '0x%03X' $((4 * i))): $(hex "${w[i]}") is not a Thumb address in .text"
      bad=1
    fi
  done
  (( bad == 0 )) && pass "every handler slot is odd (Thumb) and inside .text"

  # An unexpected interrupt must stop the pulse outputs before it spins.
  if "${tools}objdump" -d --disassemble=Default_Handler "$elf" |
      grep -qE '<Pulse_Outputs_Off>|0x4000080|0x4000082'; then
    pass "Default_Handler stops the pulse outputs (Pulse_Outputs_Off or TIM4 directly)"
  else
    fail "Default_Handler does not call Pulse_Outputs_Off"
  fi
}

in_ram() { (( $1 >= 0x20000000 && $1 + $2 <= 0x20005000 )); }
in_flash() { (( $1 >= 0x08000000 && $1 + $2 <= 0x08010000 )); }

check_sections() {
  local addr size estack sidata lma
  estack=$(sym _estack)
  (( ${estack:-0} == 0x20005000 )) && pass "_estack = 0x20005000" ||
    fail "_estack = ${estack:-missing}, not 0x20005000"
  for s in .text .rodata; do
    read -r addr size < <(section "$s")
    [[ -n "${addr:-}" ]] || continue
    in_flash "$addr" "$size" && pass "$s in flash at $(hex "$addr")" || fail "$s at $(hex "$addr") not in flash"
  done
  read -r addr size < <(section .bss)
  in_ram "$addr" "$size" && pass ".bss in RAM at $(hex "$addr"), $((size)) bytes" ||
    fail ".bss at $(hex "$addr") not in RAM"
  read -r addr size < <(section .data)
  if [[ -n "${addr:-}" ]]; then
    in_ram "$addr" "$size" && pass ".data in RAM at $(hex "$addr"), $((size)) bytes" ||
      fail ".data at $(hex "$addr") not in RAM"
    sidata=$(sym _sidata)
    lma=$(load_address "$addr")
    if [[ -n "$lma" ]] && (( size > 0 )); then
      in_flash "$lma" "$size" && (( lma == sidata )) &&
        pass ".data loads from flash at _sidata $(hex "$sidata")" ||
        fail ".data loads from $lma, _sidata is ${sidata:-missing}"
    fi
  fi
  read -r addr size < <(section ._user_heap_stack)
  if [[ -n "${addr:-}" ]] && (( size >= 0x600 )) && in_ram "$addr" "$size"; then
    pass "0x600-byte free RAM reservation above .bss fits"
  else
    fail "._user_heap_stack reservation missing or outside RAM"
  fi
}

# Total size of the sections whose names match an extended regex, from the section headers.
section_total() {
  local total=0 size
  while read -r size; do total=$((total + 0x$size)); done < <(
    "${tools}readelf" -SW "$elf" | sed 's/\[ */[/' | awk -v want="$1" '$2 ~ want { print $6 }')
  echo "$total"
}

check_budget() {
  local flash ram data bss
  flash=$(section_total '^\.(isr_vector|text|rodata|ARM\.extab|ARM\.exidx|preinit_array|init_array|fini_array|data)$')
  data=$(section_total '^\.data$')
  bss=$(section_total '^\.bss$')
  ram=$((data + bss))
  printf 'flash (text + data):      %5d of 4096 bytes%s\n' "$flash" "$( ((flash > 4096)) && echo '  OVER BUDGET')"
  printf 'static RAM (data + bss):  %5d of  256 bytes%s\n' "$ram" "$( ((ram > 256)) && echo '  OVER BUDGET')"
}

# The release image carries full debug information, and it changes nothing that is flashed:
# the loadable bytes, the segments and the allocated sections match a build without it.
check_debug_info() {
  local plain=${1:?usage: check_image.sh <firmware.elf> debug_info <image without -g>}
  [[ -f "$plain" ]] || { fail "image without debug information $plain not found"; return; }
  local s
  for s in .debug_info .debug_line; do
    [[ -n "$(section "$s")" ]] && pass "$s present" || fail "no $s: the image is built without -g"
  done
  if "${tools}readelf" -SW "$plain" | grep -q '\.debug_'; then
    fail "$plain carries debug sections: not a build without -g"
  fi
  local tmp
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' RETURN
  "${tools}objcopy" -O binary "$elf" "$tmp/debug.bin"
  "${tools}objcopy" -O binary "$plain" "$tmp/plain.bin"
  if cmp -s "$tmp/debug.bin" "$tmp/plain.bin"; then
    pass "flashed bytes identical with and without -g ($(stat -c %s "$tmp/debug.bin") bytes)"
  else
    fail "the flashed bytes differ with -g: $(cmp "$tmp/debug.bin" "$tmp/plain.bin" | head -1)"
  fi
  # Segments and allocated sections (name, address, size, flags), as the loader sees them.
  local f
  for f in debug plain; do
    local image=$elf
    [[ $f == plain ]] && image=$plain
    "${tools}readelf" -lW "$image" | awk '$1 == "LOAD"' >"$tmp/$f.segments"
    "${tools}readelf" -SW "$image" | sed 's/\[ */[/' |
      awk '$8 ~ /A/ { print $2, $4, $6, $8 }' >"$tmp/$f.sections"
  done
  cmp -s "$tmp/debug.segments" "$tmp/plain.segments" &&
    pass "load segments identical" || fail "load segments differ with -g"
  cmp -s "$tmp/debug.sections" "$tmp/plain.sections" &&
    pass "allocated sections identical (.bss included)" ||
    fail "allocated sections differ with -g: $(diff "$tmp/debug.sections" "$tmp/plain.sections" | head -2)"
}

case "$check" in
  entry) check_entry ;;
  vectors) check_vectors ;;
  sections) check_sections ;;
  budget) check_budget ;;
  debug_info) check_debug_info "${3:-}" ;;
  *) echo "unknown check $check" >&2; exit 2 ;;
esac
(( failures == 0 ))
