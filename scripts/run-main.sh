#!/usr/bin/env bash
# The main job: an unattended firmware update on a fresh default lab, run the way an installation
# script runs it. The default lab holds every kind of card reader Zelfin updates: two SCSI-family
# readers (E: running, F: in its boot loader) and, on USB, Tarn readers on their own driver, on the
# mass-storage driver, behind a composite device and waiting in their boot loader, a KV7 reader of
# each programming kind, the reader of product type 16 with the external firmware of its Quoll
# unit, a Plex monitor with two modules and a KRD50N unit with three readers. One image per family,
# type and product type is built with zelfin-image, a configuration with zelfin-config (no windows,
# backups on), and zelfin runs it from build/bin. Afterwards every reader is shown with its
# firmware version and serial number before and after, the backup that holds its old firmware, and
# the outcome; then the exit code and the log's tail.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
bin="$build/bin"
# Not build/lab: that is the build folder of the lab's own sources (its test list among them),
# which removing the run's lab would take with it.
lab="$build/run-lab"
jobdir="$lab/drive_c/Zelfin"  # C:\Zelfin in the lab
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

rm -rf "$lab"
"$bin/zelfin-lab" init "$lab" --scenario default >/dev/null
export ZELFIN_LAB="$lab" ZELFIN_UI=headless ZELFIN_TIME_SCALE=${ZELFIN_TIME_SCALE:-200}
mkdir -p "$jobdir"

# One line per reader of `zelfin-lab show`: id, kind, mode, version, serial ("-" when none). The
# table's columns are apart by two blanks or more; a mode or firmware text has single blanks.
readers_now() {
    # Each row starts with two blanks, so its first field is empty.
    "$bin/zelfin-lab" show "$lab" | awk -F'  +' '
        $3 ~ /reader$|^plex-/ {
            mode = $5; sub(/ .*/, "", mode)
            n = split($7, f, " "); version = "-"; serial = "-"
            for (i = 1; i <= n; i++) {
                if (f[i] ~ /^v[0-9]/) version = substr(f[i], 2)
                if (f[i] == "serial" && i < n) serial = f[i + 1]
            }
            print $2, $3, mode, version, serial
        }'
}

declare -A kind mode_before version_before serial_before
ids=()
while read -r id k m v s; do
    ids+=("$id"); kind[$id]=$k; mode_before[$id]=$m; version_before[$id]=$v; serial_before[$id]=$s
    "$bin/zelfin-lab" dump "$lab" "$id" flash "$work/$id.flash" >/dev/null
    if [[ $k == quoll-reader ]]; then "$bin/zelfin-lab" dump "$lab" "$id" external "$work/$id.external" >/dev/null; fi
done < <(readers_now)

# An external firmware keeps its version in bytes 16 and 17 (FFh FFh: none).
external_version() {
    local major minor
    read -r major minor < <(od -An -tu1 -j16 -N2 "$1")
    if [[ $major == 255 && $minor == 255 ]]; then echo "none"; else printf '%02d.%02d' "$major" "$minor"; fi
}
external_before=$(external_version "$work/quoll-reader.external")

echo "== Firmware images (C:\\Zelfin)"
images=()
image() {  # NAME FAMILY ARGS...: builds C:\Zelfin\NAME
    local name=$1 family=$2
    shift 2
    "$bin/zelfin-image" build "$jobdir/$name" --family "$family" "$@" >/dev/null
    images+=(--download "C:\\Zelfin\\$name")
    printf '  %-22s %s %s\n' "$name" "$family" "$*"
}
image scsi-2.10.bin scsi --type 0 --version 2.10 --feature 1
image tarn-t0-2.00.bin tarn --type 0 --product-type 1 --version 2.00
image tarn-t3-2.00.bin tarn --type 3 --product-type 1 --version 2.00
image tarn-t5-2.00.bin tarn --type 5 --product-type 1 --version 2.00
image kv7-t7-2.00.bin tarn --type 7 --product-type 1 --version 2.00
image kv7-t9-2.00.bin tarn --type 9 --product-type 1 --version 2.00
image tarn-t1-p16-2.00.bin tarn --type 1 --product-type 16 --version 2.00
image quoll-ext-2.00.bin tarn --type 2 --version 2.00
for p in 18 17 11; do image "tarn-t0-p$p-2.00.bin" tarn --type 0 --product-type "$p" --version 2.00; done

echo "== Configuration C:\\Zelfin\\run.cfg"
"$bin/zelfin-config" write "$jobdir/run.cfg" --option GUI=no --option BACKUP=yes "${images[@]}" >/dev/null
"$bin/zelfin-config" show "$jobdir/run.cfg" | sed 's/^/  /'

echo "== zelfin /CFG C:\\Zelfin\\run.cfg"
set +e
(cd "$bin" && ./zelfin /CFG 'C:\Zelfin\run.cfg')
code=$?
set -e
echo "  exit code $code (a run without windows always ends with 255; the log tells the outcome)"

# The backup that holds `id`'s old firmware: the whole of a backup equals its old flash from 0 (a
# Tarn controller: 64, 56 or 32 KB), its programmable area (a KV7 reader of type 7 or 8 from
# 8000h), or its unit's external firmware.
shopt -s nullglob
backups=("$lab"/drive_c/WINDOWS/TEMP/Zelfin/*.bin)
backup_of() {
    local id=$1 b size found=""
    for b in "${backups[@]}"; do
        size=$(stat -c %s "$b")
        if cmp -s -n "$size" "$b" "$work/$id.flash" || cmp -s -n "$size" -i 0:32768 "$b" "$work/$id.flash" ||
            { [[ -f $work/$id.external ]] && cmp -s "$b" "$work/$id.external"; }; then
            found+="${found:+, }$(basename "$b") ($size bytes)"
        fi
    done
    echo "${found:-none}"
}

echo "== Readers (firmware version and serial number, before -> after)"
failed=0
declare -A after_mode after_version after_serial
while read -r id k m v s; do after_mode[$id]=$m; after_version[$id]=$v; after_serial[$id]=$s; done < <(readers_now)
for id in "${ids[@]}"; do
    want=2.00
    [[ ${kind[$id]} == scsi-reader ]] && want=2.10
    outcome="updated"
    if [[ ${after_version[$id]} != "$want" && ${after_version[$id]} != "0$want" ]]; then outcome="NOT UPDATED"; fi
    if [[ ${after_serial[$id]} != "${serial_before[$id]}" ]]; then outcome="SERIAL CHANGED"; fi
    if [[ ${after_mode[$id]} == upgrade && ${kind[$id]} != scsi-reader ]]; then outcome="LEFT IN UPGRADE MODE"; fi
    [[ $outcome == updated ]] || failed=$((failed + 1))
    printf '  %-15s %-13s %-10s v%s -> v%s  serial %s -> %s  %s\n' "$id" "${kind[$id]}" "${mode_before[$id]}" \
        "${version_before[$id]}" "${after_version[$id]}" "${serial_before[$id]}" "${after_serial[$id]}" "$outcome"
    printf '  %-15s backup: %s\n' "" "$(backup_of "$id")"
done
"$bin/zelfin-lab" dump "$lab" quoll-reader external "$work/quoll-reader.external.after" >/dev/null
printf '  %-15s external firmware of its Quoll unit v%s -> v%s\n' quoll-reader "$external_before" \
    "$(external_version "$work/quoll-reader.external.after")"
echo "  ${#ids[@]} readers, $((${#ids[@]} - failed)) updated with their serial numbers kept"

echo "== Log C:\\Zelfin.log (last 25 lines)"
tail -n 25 "$lab/drive_c/Zelfin.log" | tr -d '\r' | sed 's/^/  /'
# A reader left behind is the job's failure, whatever zelfin's exit code says.
exit $((failed > 0))
