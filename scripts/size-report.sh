#!/usr/bin/env bash
# Size benchmark of the firmware image: text/data/bss, flash and static RAM against the
# budgets, the largest functions, and a per-file split from a build without LTO (in
# build/firmware-nolto) that shows what the driver layer itself costs. Prints only; never
# fails on size. Usage: scripts/size-report.sh [firmware.elf] [count]
set -euo pipefail
cd "$(dirname "$0")/.."

elf=${1:-build/firmware/firmware.elf}
count=${2:-15}
if [[ ! -f "$elf" ]]; then
  echo "no image at $elf; build it first: cmake --preset firmware && cmake --build build/firmware" >&2
  exit 1
fi

section() {  # size in bytes of one section of $1, 0 if absent
  arm-none-eabi-size -A "$1" | awk -v s="$2" '$1 == s { print $2; found = 1 } END { if (!found) print 0 }'
}

report() {
  local image=$1 text=0 s
  for s in .isr_vector .text .rodata .ARM.extab .ARM.exidx .preinit_array .init_array .fini_array; do
    text=$((text + $(section "$image" "$s")))
  done
  local data bss
  data=$(section "$image" .data)
  bss=$(section "$image" .bss)
  printf '  %-26s %6d bytes\n' "text (code + constants)" "$text" "data" "$data" "bss" "$bss"
  printf '  %-26s %6d bytes   (budget 4096, goal 2560)\n' "flash (text + data)" $((text + data))
  printf '  %-26s %6d bytes   (budget  256, goal  200)\n' "static RAM (data + bss)" $((data + bss))
}

echo "== release image $elf"
report "$elf"
printf '  %-26s %6d bytes   (heap 0x200 + stack 0x400, kept free)\n' "RAM reservation" \
  "$(section "$elf" ._user_heap_stack)"

echo
echo "== largest $count functions and objects"
arm-none-eabi-nm -S --size-sort -r -C "$elf" | awk '$3 ~ /^[tTrRdDbB]$/' | head -n "$count" |
  while read -r _ size kind name; do printf '  %6d  %s  %s\n' "$((16#$size))" "$kind" "$name"; done

# Per-file flash from the map of an image linked without LTO: each input section that made it
# into flash, summed by the object it came from.
nolto=build/firmware-nolto
echo
echo "== flash per file, without LTO ($nolto)"
if cmake --preset firmware -B "$nolto" -DFIRMWARE_LTO=OFF >/dev/null &&
    cmake --build "$nolto" >/dev/null; then
  report "$nolto/firmware.elf"
  declare -A per_file=()
  while read -r addr size file; do
    (( addr >= 0x08000000 && addr < 0x08010000 )) || continue
    per_file[$file]=$(( ${per_file[$file]:-0} + size ))
  done < <(awk '
    /^Linker script and memory map/ { on = 1 }
    on && /^ \.(isr_vector|text|rodata|data)/ {
      if (NF >= 4) print $2, $3, $4; else { getline; print $1, $2, $3 }
    }' "$nolto/firmware.map")
  layer=0
  for f in "${!per_file[@]}"; do
    name=${f##*/}
    name=${name%.obj}
    printf '%d %s\n' "${per_file[$f]}" "$name"
  done | sort -rn | awk '{ printf "  %6d  %s\n", $1, $2 }'
  for f in "${!per_file[@]}"; do
    [[ $f == *Platform/Src/* || $f == *system_stm32f1xx* ]] && layer=$((layer + per_file[$f]))
  done
  printf '  %-26s %6d bytes   (the vendor HAL needs ~5900 for the same calls)\n' \
    "driver layer, no LTO" "$layer"
else
  echo "  (build without LTO failed; per-file split skipped)"
fi
