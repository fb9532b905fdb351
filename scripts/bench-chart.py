#!/usr/bin/env python3
"""Draws the ratios of a benchmark report as an SVG chart.

    scripts/bench-chart.py [ROWS.tsv [OUT.svg]]

ROWS.tsv is what run-bench.sh keeps in build-bench/bench-report.tsv (one row
per line: program, operation, kiv, peer, peer's figure, ratio, target,
verdict); OUT.svg defaults to docs/bench-ratios.svg.  Two panels, both logarithmic:
Kiv's time or idle CPU over each peer's or its bound (lower is better), and
Kiv's speed-up over each peer's and its throughput on several cores over a
peer's or its own on one (higher is better).
Targets are marked; a bar is green when its target is met, red when missed,
grey without one.  Only the standard library is used.
"""
import math
import re
import sys
from xml.sax.saxutils import escape

ROW_H = 18
LABEL_W = 430
PLOT_W = 420
MARGIN = 16


def read_rows(path):
    rows = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) < 8 or not fields[5]:
                continue
            program, operation, kiv, peer, peer_fig, ratio, target, verdict = fields[:8]
            rows.append(dict(program=program, operation=operation, kiv=kiv, peer=peer, peer_fig=peer_fig,
                             ratio=float(ratio), target=target, verdict=verdict))
    return rows


def lower_is_better(figure):
    return figure.endswith((" ns", " us", " ms", " CPU-s/s"))


def on_cores(row):
    """A case run on several numbers of cores, whose derived rows say more."""
    return re.search(r"/\d+cores? ", row["operation"]) is not None


def target_value(target):
    return float(target.split()[1]) if target else None


def colour(row):
    return {"met": "#3a9a4a", "MISSED": "#c8413b"}.get(row["verdict"], "#9a9a9a")


def panel(rows, title, top, log, lo, hi, ticks):
    """SVG elements of one panel; returns (elements, height)."""
    out = []
    y = top
    out.append(f'<text x="{MARGIN}" y="{y + 14}" font-weight="bold">{escape(title)}</text>')
    y += 42
    x0 = MARGIN + LABEL_W

    def xof(v):
        v = min(max(v, lo), hi)
        if log:
            return x0 + PLOT_W * (math.log10(v) - math.log10(lo)) / (math.log10(hi) - math.log10(lo))
        return x0 + PLOT_W * (v - lo) / (hi - lo)

    plot_top = y
    for t in ticks:
        x = xof(t)
        out.append(f'<line x1="{x:.1f}" y1="{plot_top - 4}" x2="{x:.1f}" y2="{plot_top + ROW_H * len(rows)}" '
                   f'stroke="#dddddd"/>')
        out.append(f'<text x="{x:.1f}" y="{plot_top - 8}" font-size="10" text-anchor="middle">{t:g}</text>')
    one = xof(1.0)
    out.append(f'<line x1="{one:.1f}" y1="{plot_top - 4}" x2="{one:.1f}" y2="{plot_top + ROW_H * len(rows)}" '
               f'stroke="#555555"/>')
    for r in rows:
        operation = r["operation"].split(" (")[0]
        label = f'{r["program"].replace("_bench", "")}: {operation}'
        if not r["peer"].startswith("kiv"):
            label += f' vs {r["peer"]}'
        out.append(f'<text x="{MARGIN}" y="{y + 13}" font-size="11">{escape(label)}</text>')
        base = xof(lo) if not log else one
        end = xof(r["ratio"])
        left, width = (min(base, end), abs(end - base)) if log else (xof(lo), end - xof(lo))
        out.append(f'<rect x="{left:.1f}" y="{y + 3}" width="{max(width, 1):.1f}" height="{ROW_H - 6}" '
                   f'fill="{colour(r)}"/>')
        figure = f'{r["ratio"]:.3f}' + (f' ({r["target"]})' if r["target"] else "")
        out.append(f'<text x="{x0 + PLOT_W + 6}" y="{y + 13}" font-size="11">{escape(figure)}</text>')
        tv = target_value(r["target"])
        if tv is not None:
            x = xof(tv)
            out.append(f'<line x1="{x:.1f}" y1="{y + 1}" x2="{x:.1f}" y2="{y + ROW_H - 1}" stroke="#000000" '
                       f'stroke-width="2"/>')
        y += ROW_H
    return out, y - top + 12


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else "build-bench/bench-report.tsv"
    dst = sys.argv[2] if len(sys.argv) > 2 else "docs/bench-ratios.svg"
    rows = read_rows(src)
    times = [r for r in rows if lower_is_better(r["kiv"]) and (r["target"] or not on_cores(r))]
    scaling = [r for r in rows if r["kiv"].endswith("x") or (r["target"] and r["kiv"].endswith("M/s"))]
    elements, y = [], MARGIN
    part, h = panel(times, "Kiv's time or CPU over the peer's or the bound (lower is better; bar from 1)", y,
                    True, 0.001, 30.0, [0.001, 0.01, 0.1, 0.3, 1, 3, 10])
    elements += part
    y += h + 10
    part, h = panel(scaling, "Kiv's speed-up over the peer's, and its throughput over the peer's or its own "
                    "on 1 core (higher is better; bar from 1)", y, True, 0.01, 10.0, [0.01, 0.1, 0.3, 1, 2, 5, 10])
    elements += part
    y += h
    width = MARGIN * 2 + LABEL_W + PLOT_W + 130
    with open(dst, "w", encoding="utf-8") as f:
        f.write(f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{y + MARGIN}" '
                f'font-family="sans-serif" font-size="12">\n')
        f.write(f'<rect width="100%" height="100%" fill="#ffffff"/>\n')
        for e in elements:
            f.write(e + "\n")
        f.write("</svg>\n")
    print(f"{dst}: {len(times) + len(scaling)} ratios")


if __name__ == "__main__":
    main()
