"""Turns bench/run's results into docs/benchmarks.md and its plot."""
import os
import subprocess
import sys

results_path, docs = sys.argv[1], sys.argv[2]
r = {}
with open(results_path, encoding="utf-8") as f:
    for line in f:
        key, _, value = line.rstrip("\n").partition("\t")
        r[key] = value

sizes = [int(n) for n in r["sizes"].split()]


def times(kind, n):
    median, low, high = (float(x) for x in r[f"time_{kind}_{n}"].split())
    return median, low, high


def per_entry_us(seconds, n):
    return seconds / n * 1e6


rows = []
plot = []
for n in sizes:
    tm, tl, th = times("tool", n)
    fm, fl, fh = times("floor", n)
    mem_t, mem_f = int(r[f"mem_tool_{n}"]), int(r[f"mem_floor_{n}"])
    sys_t, sys_f = int(r[f"sys_tool_{n}"]), int(r[f"sys_floor_{n}"])
    ins_t, ins_f = r.get(f"ins_tool_{n}"), r.get(f"ins_floor_{n}")
    ins_t = int(ins_t.replace(",", "")) if ins_t else None
    ins_f = int(ins_f.replace(",", "")) if ins_f else None
    rows.append((n, tm, tl, th, fm, fl, fh, mem_t, mem_f, sys_t, sys_f, ins_t, ins_f))
    plot.append((n, per_entry_us(tm, n), per_entry_us(fm, n)))

out = []
w = out.append
w("# Benchmarks")
w("")
w("Made by `bench/run` (the smoke run, `bench/run --smoke`, makes the same page for N = 200 "
  "under `build-bench/smoke/`). The floor is `bench/floor.cpp`: the least program that does "
  "the same work, written plainly (list the folder, stat each entry, open each regular file "
  "read-only with `TagLib::FileRef` at `Average`, read the nine values, write the same bytes). "
  "Before timing, the run checks that both print the same bytes.")
w("")
w("Corpus: copies, under distinct names, of half-second files made by real encoders in nine "
  "formats (MP3 CBR and VBR by lame, FLAC, Ogg Vorbis, Opus, M4A/AAC by ffmpeg, WAV, AIFF, "
  "WavPack), with one entry in twenty that is not audio (a text file, a PNG image, a subfolder). "
  f"Times: median (min–max) of single runs (runs per N: {r['runs'].strip()}), in "
  f"{r['rounds']} rounds of hyperfine that alternate tagreport and the floor, each round after a "
  "warm-up, both pinned to one core, output to /dev/null, warm page cache. Memory: peak resident "
  "size (`/usr/bin/time -v`). Instructions: `valgrind --tool=callgrind`, whole process. "
  "System calls: `strace -c -f`, whole process.")
w("")
w("## tagreport against the floor")
w("")
w("| N | tagreport time | floor time | time ratio | tagreport µs/entry | floor µs/entry "
  "| instructions/entry (tagreport / floor) | instr. ratio | peak memory KiB (tagreport / floor) "
  "| memory difference, bytes/entry | system calls/entry (tagreport / floor) |")
w("|---|---|---|---|---|---|---|---|---|---|---|")
for (n, tm, tl, th, fm, fl, fh, mem_t, mem_f, sys_t, sys_f, ins_t, ins_f) in rows:
    ins = f"{ins_t / n:,.0f} / {ins_f / n:,.0f}" if ins_t else "not counted"
    ins_ratio = f"{ins_t / ins_f:.4f}" if ins_t else "–"
    w(f"| {n:,} | {tm * 1e3:.1f} ms ({tl * 1e3:.1f}–{th * 1e3:.1f}) "
      f"| {fm * 1e3:.1f} ms ({fl * 1e3:.1f}–{fh * 1e3:.1f}) | {tm / fm:.3f} "
      f"| {per_entry_us(tm, n):.1f} | {per_entry_us(fm, n):.1f} | {ins} | {ins_ratio} "
      f"| {mem_t:,} / {mem_f:,} | {(mem_t - mem_f) * 1024 / n:+.1f} "
      f"| {sys_t / n:.2f} / {sys_f / n:.2f} |")
w("")
first, last = plot[0], plot[-1]
w(f"Time per entry at N = {last[0]:,} against N = {first[0]:,}: tagreport "
  f"{last[1] / first[1]:.3f}×, floor {last[2] / first[2]:.3f}×.")
w("")
w("![time per entry against N](benchmarks.png)")
w("")
w(f"## The tools people use instead (N = {int(r['peer_n']):,})")
w("")
w(f"Mean of {r['peer_runs']} runs after a warm-up, each tool run as its users run it on a "
  "folder: `mediainfo FOLDER`, `exiftool -r` with the same fields, `ffprobe` once per file "
  "(through `find -exec`, as it must), and a Python loop over `mutagen.File` "
  "(`bench/mutagen_report.py`). tagreport's row here is timed the same way as the peers: "
  "through the shell, on whichever core the system picks.")
w("")
w("| tool | time | µs per file | against tagreport |")
w("|---|---|---|---|")
peer_n = int(r["peer_n"])
ours = float(r[f"peer_tagreport_{peer_n}"])
for name in ["tagreport", "mediainfo", "exiftool", "ffprobe", "mutagen"]:
    t = float(r[f"peer_{name}_{peer_n}"])
    w(f"| {name} | {t * 1e3:,.1f} ms | {t / peer_n * 1e6:,.1f} | {t / ours:,.1f}× |")
w("")
w("## Machine and versions")
w("")
for key, label in [("cpu", "CPU"), ("cores", "cores"), ("os", "system"), ("kernel", "kernel"),
                   ("compiler", "compiler (both built -O3)"), ("taglib", "TagLib"),
                   ("hyperfine", "hyperfine"), ("valgrind", "valgrind"),
                   ("mediainfo", "mediainfo"), ("exiftool", "exiftool"), ("ffprobe", "ffprobe"),
                   ("mutagen", "mutagen"), ("python", "Python")]:
    w(f"- {label}: {r[key]}")
w("")

with open(os.path.join(docs, "benchmarks.md"), "w", encoding="utf-8") as f:
    f.write("\n".join(out))

data = os.path.join(os.path.dirname(results_path), "plot.dat")
with open(data, "w") as f:
    for n, t, fl in plot:
        f.write(f"{n} {t} {fl}\n")
script = f"""
set terminal pngcairo size 800,480
set output '{os.path.join(docs, "benchmarks.png")}'
set logscale x
set xrange [{sizes[0] / 2}:{sizes[-1] * 2}]
set format x "%.0f"
set xlabel 'entries in the folder (N)'
set ylabel 'time per entry (µs)'
set yrange [0:*]
set key bottom right
set grid
plot '{data}' using 1:2 with linespoints title 'tagreport', \\
     '{data}' using 1:3 with linespoints title 'floor'
"""
subprocess.run(["gnuplot"], input=script, text=True, check=True)
