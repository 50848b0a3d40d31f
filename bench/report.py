"""Turns bench/run's results into DOCS/bench-run.md, its plot, and the cost sentences of README."""
import os
import re
import subprocess
import sys

results_path, docs, readme = sys.argv[1], sys.argv[2], sys.argv[3]
project = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
r = {}
with open(results_path, encoding="utf-8") as f:
    for line in f:
        key, _, value = line.rstrip("\n").partition("\t")
        r[key] = value

# name, kind, entries, runs per round, whether measured cold
corpora = [c.split() for c in r["corpora"].split(",")]
programs = r["programs"].split()


def pinned_words():
    """The cores every timed program ran on, in words: "one core", "two cores"."""
    cores = r.get("pinned", "0")
    n = sum(len(range(int(a), int(b) + 1)) if "-" in part else 1
            for part in cores.split(",") for a, _, b in [part.partition("-")])
    return "one core" if n == 1 else ("two cores" if n == 2 else f"{n} cores")


def get(what, state, corpus, program):
    return r.get(f"{what}_{state}_{corpus}_{program}")


def triple(what, state, corpus, program):
    v = get(what, state, corpus, program)
    return tuple(float(x) for x in v.split()) if v else None


def count(what, state, corpus, program):
    v = get(what, state, corpus, program)
    return int(v.replace(",", "")) if v else None


def us(seconds, n):
    return seconds / n * 1e6


def measured(state, corpus):
    return [p for p in programs if triple("time", state, corpus, p)]


def in_project(command):
    """The command with the project's own paths relative to it: the page belongs to the
    project, not to the machine it was made on."""
    return re.sub(r"(?<![^\s=])" + re.escape(project + "/"), "", command)


def label(name, kind, n):
    what = {"plain": "plain songs", "covers": "songs with 0.3–1 MiB covers",
            "large": "large songs (70–160 MiB read)"}[kind]
    return f"{int(n):,} {what}"


out = []
w = out.append
w("# tagreport against the floor and the tools people use")
w("")
w(r["stamp"])
w("")
w("Made by `bench/run` (the smoke run, `bench/run --smoke`, makes the same page for tiny "
  "corpora under `build-bench/smoke/`; the index of all pages is [benchmarks.md](benchmarks.md)). The floor is `bench/floor.cpp`: the least program that "
  "does the same work through TagLib's own `FileStream`, written plainly (list the folder, stat "
  "each entry, open each regular file read-only with `TagLib::FileRef` at `Average`, read the "
  "nine values, write the same bytes). Before timing, the run checks that every program prints "
  "the floor's bytes on every corpus, hot and, after an eviction, cold.")
w("")
w("## How")
w("")
w("- **Corpora.** Copies, under distinct names, of half-second files made by real encoders in "
  "nine formats (MP3 CBR and VBR by lame, FLAC, Ogg Vorbis, Opus, M4A/AAC by ffmpeg, WAV, AIFF, "
  "WavPack), with one entry in twenty that is not audio (a text file, an image, a subfolder). "
  "In the cover corpus every song carries one of four covers made by ffmpeg from noisy test "
  "patterns (two JPEG, two PNG, 0.33–0.93 MiB), embedded in its format's own way: ID3v2 APIC "
  "(lame; in WAV by mutagen, in AIFF by ffmpeg), FLAC PICTURE (flac), "
  "METADATA_BLOCK_PICTURE (opusenc; vorbiscomment for Vorbis), MP4 `covr` (ffmpeg), APEv2 "
  "`Cover Art (Front)` (wavpack); its image entries are such covers.")
if any(kind == "large" for name, kind, n, runs, cold in corpora):
    w("- **Large songs** (`bench/make-corpus --large`), each making TagLib read 70–160 MiB, "
      "sparse where the format allows: fragmented M4A (ffmpeg, 2 s fragments, 70 MiB and one "
      "hour), FLAC with 70 MiB of PADDING before its tags, FLAC with a 1 MiB cover and five "
      "14 MiB pictures or ten 16 MiB pictures (metaflac), a VBR MP3 without a frame count cut "
      "short by zeros to 75 or 107 MB (lame), an MP3 behind a 70 MiB ID3v2 cover (mutagen).")
w("- **Hot** runs find the corpus in the page cache. **Cold** runs find none of its file data "
  "there: before each of them every corpus file is dropped with "
  "`posix_fadvise(POSIX_FADV_DONTNEED)` (`bench/evict`), and `fincore` confirmed before timing "
  "that nothing of it stayed resident (the folder and the inodes stay cached, as do the "
  "programs and TagLib). This is a virtual machine: a cold read goes to its virtual disk, "
  "which the host may itself serve from memory, so cold costs here are a floor for a real disk.")
w(f"- **Time**: {r['rounds']} round(s); each goes through every corpus, hot and then cold, and "
  "within each runs every program in turn with hyperfine (or `bench/timer` where the release has none; hot: after a warm-up run; runs per "
  f"round in the tables; every other round in the reverse order), all pinned to {pinned_words()}, output to /dev/null. A row gives the median "
  "(min–max) of all single runs, per entry; its ratio is the median (min–max) over rounds of "
  "that round's mean over the floor's mean in the same round, so drift of the machine between "
  "rounds cancels.")
w("- **Instructions**: `valgrind --tool=callgrind`, whole process; **system calls**: "
  "`strace -f -c`, whole process, but for `futex` (under strace, which slows every call, the "
  "report's threads wait on their lock thousands of times a run, against about a hundred "
  "without it); **peak memory**: peak resident size (`/usr/bin/time`). Cold "
  "ones each after an eviction of their own. Instructions are counted on corpora up to "
  f"{int(r['callgrind_max']):,} entries, cold on the plain songs only (callgrind takes "
  "minutes a program on the covers, and cold runs cannot share the cache).")
variants = [p for p in programs if p not in ("tagreport", "floor")]
if variants:
    w(f"- **Variants**, timed the same way on corpora up to {int(r['variant_max']):,} entries"
      + ("" if r.get("variant_large", "yes") == "yes" else ", not on the large songs")
      + " (`BENCH_VARIANTS`): " + "; ".join(
          f"`{p}`: `{in_project(r['cmd_' + p])}`" + (f" ({r['alloc_' + p].split(' ', 1)[-1].strip('()')} "
                                        "preloaded, for measurement only)"
                                        if 'alloc_' + p in r else "")
          for p in variants) + ".")
w("")
w("## tagreport against the floor")
w("")
w("| corpus | state | time ratio | µs/entry (tagreport / floor) | instr. ratio "
  "| instructions/entry (tagreport / floor) | system calls/entry (tagreport / floor) "
  "| peak memory KiB (tagreport / floor) |")
w("|---|---|---|---|---|---|---|---|")
for name, kind, n, runs, cold in corpora:
    n = int(n)
    for state in ["hot", "cold"]:
        if not triple("time", state, name, "floor"):
            continue
        rm, rl, rh = triple("ratio", state, name, "tagreport")
        tm = triple("time", state, name, "tagreport")[0]
        fm = triple("time", state, name, "floor")[0]
        it, i_f = count("ins", state, name, "tagreport"), count("ins", state, name, "floor")
        st, sf = count("sys", state, name, "tagreport"), count("sys", state, name, "floor")
        mt, mf = count("mem", state, name, "tagreport"), count("mem", state, name, "floor")
        ins = f"{it / i_f:.3f} | {it / n:,.0f} / {i_f / n:,.0f}" if it else "– | not counted"
        w(f"| {label(name, kind, n)} | {state} | **{rm:.3f}** ({rl:.3f}–{rh:.3f}) "
          f"| {us(tm, n):,.1f} / {us(fm, n):,.1f} | {ins} | {st / n:.2f} / {sf / n:.2f} "
          f"| {mt:,} / {mf:,} |")
w("")

w("## Every program, per corpus")
w("")
for name, kind, n, runs, cold in corpora:
    n = int(n)
    for state in ["hot", "cold"]:
        progs = measured(state, name)
        if not progs:
            continue
        resident = ""
        if state == "cold" and f"resident_cold_{name}" in r:
            left, total = (int(x) for x in r[f"resident_cold_{name}"].split())
            hot_res = int(r[f"resident_hot_{name}"].split()[0])
            resident = (f"; resident after eviction: {left:,} bytes (hot: {hot_res:,} bytes "
                        f"in pages, of {total:,} bytes of files)")
        w(f"### {label(name, kind, n)}, {state}")
        w("")
        w(f"{int(r[f'bytes_{name}']) / 2**20:,.1f} MiB on disk; {runs} timed run(s) of each "
          f"program per round{resident}.")
        w("")
        w("| program | µs/entry | against the floor | against tagreport | instructions/entry "
          "| system calls/entry | peak memory KiB |")
        w("|---|---|---|---|---|---|---|")
        base = triple("ratio", state, name, "tagreport")[0]
        for p in progs:
            tm, tl, th = triple("time", state, name, p)
            rm, rl, rh = triple("ratio", state, name, p)
            ins = count("ins", state, name, p)
            sc, mem = count("sys", state, name, p), count("mem", state, name, p)
            w(f"| {p} | {us(tm, n):,.1f} ({us(tl, n):,.1f}–{us(th, n):,.1f}) "
              f"| {rm:.3f} ({rl:.3f}–{rh:.3f}) | {rm / base:.3f} "
              f"| {f'{ins / n:,.0f}' if ins else '–'} | {sc / n:.2f} | {mem:,} |")
        w("")

plain = [(int(n), name) for name, kind, n, runs, cold in corpora if kind == "plain"]
plot = [(n, us(triple("time", "hot", name, "tagreport")[0], n),
         us(triple("time", "hot", name, "floor")[0], n)) for n, name in plain]
if len(plot) > 1:
    first, last = plot[0], plot[-1]
    w("## Cost per entry against the size of the folder")
    w("")
    w(f"Plain songs, hot. Time per entry at N = {last[0]:,} against N = {first[0]:,}: tagreport "
      f"{last[1] / first[1]:.3f}×, floor {last[2] / first[2]:.3f}×.")
    w("")
    w("![time per entry against N](bench-run.png)")
    w("")

peer_corpus = r["peer_corpus"]
peer_n = int(next(n for name, kind, n, runs, cold in corpora if name == peer_corpus))
w(f"## The tools people use instead ({peer_n:,} plain songs, hot)")
w("")
w(f"Mean of {r['peer_runs']} runs after a warm-up, each tool run as its users run it on a "
  "folder: `mediainfo FOLDER`, `exiftool -r` with the same fields, `ffprobe` once per file "
  "(through `find -exec`, as it must), and a Python loop over `mutagen.File` "
  "(`bench/mutagen_report.py`). tagreport's row here is timed the same way as the peers: "
  "through the shell, on whichever core the system picks.")
w("")
w("| tool | time | µs per file | against tagreport |")
w("|---|---|---|---|")
ours = float(r["peer_tagreport"])
for name in ["tagreport", "mediainfo", "exiftool", "ffprobe", "mutagen"]:
    t = float(r[f"peer_{name}"])
    w(f"| {name} | {t * 1e3:,.1f} ms | {t / peer_n * 1e6:,.1f} | {t / ours:,.1f}× |")
w("")
w("## Machine and versions")
w("")
for key, label_ in [("cpu", "CPU"), ("cores", "cores"), ("os", "system"), ("kernel", "kernel"),
                    ("filesystem", "file system of the corpora"),
                    ("compiler", "compiler (all built -O3)"), ("taglib", "TagLib"),
                    ("hyperfine", "hyperfine"), ("valgrind", "valgrind"), ("strace", "strace"),
                    ("util_linux", "fincore"), ("mediainfo", "mediainfo"),
                    ("exiftool", "exiftool"), ("ffprobe", "ffprobe"), ("mutagen", "mutagen"),
                    ("python", "Python")]:
    w(f"- {label_}: {r[key]}")
w(f"- the whole run took {r['minutes']} minutes")
if "load" in r:
    w(f"- load average as it ended (1, 5, 15 minutes): {r['load']}, of {r['cores']} cores")
w("")

with open(os.path.join(docs, "bench-run.md"), "w", encoding="utf-8") as f:
    f.write("\n".join(out))

# README's two sentences on what it costs, between their markers.
def cost_sentences():
    def seconds(state, corpus):
        v = triple("time", state, corpus, "tagreport")
        return f"{v[0]:.2f} s" if v else None

    def mib(corpus):
        kib = max(count("mem", s, corpus, "tagreport") or 0 for s in ("hot", "cold"))
        return f"{kib / 1024:.0f} MiB"

    plain = next((c for c in corpora if c[1] == "plain" and c[4] == "cold"), None)
    covers = next((c for c in corpora if c[1] == "covers"), None)
    if not plain or not covers:
        return None
    ratios = [triple("ratio", s, c[0], "tagreport")[0] for c in (plain, covers)
              for s in ("hot", "cold") if triple("ratio", s, c[0], "tagreport")]
    low, high = min(ratios), max(ratios)
    day = r["stamp"].rsplit(" on ", 1)[1].rstrip(".")
    return (f"On {pinned_words()} of a {r['cores']}-core {r['cpu']} machine ({r['os']}, TagLib "
            f"{r['taglib']}, {day}), {int(plain[2]):,} plain songs take {seconds('hot', plain[0])} with the "
            f"files in memory and {seconds('cold', plain[0])} from the disk, in {mib(plain[0])}, "
            f"and {int(covers[2]):,} songs with 0.3–1 MiB covers {seconds('hot', covers[0])} and "
            f"{seconds('cold', covers[0])}, in {mib(covers[0])}. That is {low:.2f}–{high:.2f} of "
            "the time the same work takes through TagLib's own `FileStream` "
            "([docs/bench-run.md](docs/bench-run.md); every benchmark: "
            "[docs/benchmarks.md](docs/benchmarks.md)).")


begin, end = "<!-- bench/run: cost -->", "<!-- bench/run: end -->"
text = open(readme, encoding="utf-8").read()
sentences = cost_sentences()
if sentences and begin in text and end in text:
    import textwrap
    # A figure and its unit stay on one line.
    body = "\n".join(textwrap.wrap(sentences.replace(" MiB", "\u00a0MiB"), 96,
                                   break_on_hyphens=False, break_long_words=False))
    body = body.replace("\u00a0", " ")
    text = text[:text.index(begin) + len(begin)] + "\n" + body + "\n" + text[text.index(end):]
    with open(readme, "w", encoding="utf-8") as f:
        f.write(text)
else:
    print(f"bench: {readme} has no cost markers, or the run no plain and cover corpora; "
          "left as it is", file=sys.stderr)

if len(plot) > 1:
    data = os.path.join(os.path.dirname(results_path), "plot.dat")
    with open(data, "w") as f:
        for n, t, fl in plot:
            f.write(f"{n} {t} {fl}\n")
    script = f"""
set terminal pngcairo size 800,480
set output '{os.path.join(docs, "bench-run.png")}'
set logscale x
set xrange [{plot[0][0] / 2}:{plot[-1][0] * 2}]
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
