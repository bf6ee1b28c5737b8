#!/usr/bin/env python3
"""Breakdown of a wine process's memory for bench/idle_cost.sh.

Usage: mem_breakdown.py PID MEMMAP_OUTPUT

PID is the Linux process of the Windows program; MEMMAP_OUTPUT what bench/memmap.exe printed
for it (its committed regions by holder; Windows addresses are the process's own). Each page
of those regions is looked up in /proc/PID/pagemap: resident, and private (anonymous: not
backed by a file) or not. What lies outside them is wine's own side (its unix libraries and
allocations). Sizes in KiB."""
import collections
import struct
import sys

PAGE = 4096


def rollup(pid):
    out = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 3 and parts[-1] == "kB":
                out[parts[0].rstrip(":")] = int(parts[1])
    return out


def unix_side(pid, windows):
    """Anonymous KiB of each Linux mapping outside the Windows regions, by file name."""
    out = collections.Counter()
    name = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            parts = line.split()
            if "-" in parts[0] and len(parts) >= 5 and ":" not in parts[0]:
                begin = int(parts[0].split("-")[0], 16)
                inside = any(b <= begin < e for b, e in windows)
                name = None if inside else (parts[5].rsplit("/", 1)[-1] if len(parts) > 5
                                            else "(anonymous)")
            elif name and parts[0] == "Anonymous:":
                out[name] += int(parts[1])
    return out


def pages(pagemap, begin, size):
    """(resident, anonymous) KiB of [begin, begin + size)."""
    pagemap.seek(begin // PAGE * 8)
    data = pagemap.read(size // PAGE * 8)
    rss = anon = 0
    for (entry,) in struct.iter_unpack("<Q", data):
        if entry >> 63 & 1:
            rss += 4
            if not entry >> 61 & 1:
                anon += 4
    return rss, anon


def group(kind, label):
    if kind == "image":
        return f"image {label}"
    if kind in ("stack", "teb"):
        return kind
    return kind


def main():
    pid, mapfile = sys.argv[1], sys.argv[2]
    totals = rollup(pid)
    sums = collections.defaultdict(lambda: [0, 0, 0])  # committed, resident, private
    threads = 0
    starts = collections.Counter()
    stacks = collections.defaultdict(lambda: [0, 0])
    windows = []
    with open(f"/proc/{pid}/pagemap", "rb") as pagemap, open(mapfile) as f:
        for line in f:
            parts = line.split()
            if parts[0] == "thread-start":
                starts[parts[1]] += 1
                continue
            if parts[0] == "threads":
                threads = int(parts[1])
                continue
            begin, size, kind, label = int(parts[0], 16), int(parts[1], 16), parts[2], parts[3]
            windows.append((begin, begin + size))
            rss, anon = pages(pagemap, begin, size)
            s = sums[group(kind, label)]
            s[0] += size // 1024
            s[1] += rss
            s[2] += anon
            if kind == "stack":
                stacks[label][0] += rss
                stacks[label][1] += anon
    win_rss = sum(s[1] for s in sums.values())
    win_anon = sum(s[2] for s in sums.values())
    print(f"    {'':28} {'committed':>10} {'resident':>10} {'private':>10}  (KiB)")
    images = {k: v for k, v in sums.items() if k.startswith("image ")}
    others = {k: v for k, v in sums.items() if not k.startswith("image ")}
    for name, s in sorted(others.items(), key=lambda kv: -kv[1][2]):
        extra = f"  ({threads} threads)" if name == "stack" else ""
        print(f"    {name:28} {s[0]:10} {s[1]:10} {s[2]:10}{extra}")
    img = [0, 0, 0]
    for name, s in sorted(images.items(), key=lambda kv: -kv[1][2]):
        for i in range(3):
            img[i] += s[i]
    print(f"    {'images (all modules)':28} {img[0]:10} {img[1]:10} {img[2]:10}  ({len(images)} modules)")
    for name, s in sorted(images.items(), key=lambda kv: -kv[1][2])[:12]:
        print(f"      {name[6:]:26} {s[0]:10} {s[1]:10} {s[2]:10}")
    print(f"    {'wine unix side (outside)':28} {'':10} {totals['Rss'] - win_rss:10} "
          f"{totals['Anonymous'] - win_anon:10}")
    top = [(n, k) for n, k in unix_side(pid, windows).most_common(8) if k > 0]
    print("      " + ", ".join(f"{n} {k}" for n, k in top))
    print(f"    {'total':28} {'':10} {totals['Rss']:10} {totals['Anonymous']:10}")
    if stacks:
        per = sorted((v[1] for v in stacks.values()), reverse=True)
        print(f"    thread stacks, private KiB each: {' '.join(str(p) for p in per)}")
    if starts:
        print("    threads by start: " + ", ".join(f"{n} x {w}" for w, n in starts.most_common()))


if __name__ == "__main__":
    main()
