#!/usr/bin/env python3
"""Draws a Kiv trace (the Chrome Trace Event file that KIV_TRACE=path writes)
as a picture: one row per core, time across.

    scripts/trace-plot.py trace.json picture.png [--from MS] [--to MS]

Slaves and tasks are coloured bars, master passes thin dark bars along
the top of the row, idle stretches pale and parked ones grey behind them,
and requests ticks along its foot.  Needs matplotlib (Debian: python3-matplotlib).
"""
import argparse
import json

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.patches import Patch  # noqa: E402

# name -> (colour, bottom, height) within a row of height 1
STYLES = {
    "idle": ("#e8e8e8", 0.05, 0.9),
    "parked": ("#b0b0b0", 0.05, 0.9),
    "seed": ("#d62728", 0.2, 0.6),
    "slave": ("#ff7f0e", 0.2, 0.6),
    "task": ("#1f77b4", 0.2, 0.6),
    "task on its own slave": ("#2ca02c", 0.2, 0.6),
    "master": ("#222222", 0.05, 0.12),
}


def load(path):
    with open(path) as f:
        doc = json.load(f)
    cores = {}
    for e in doc["traceEvents"]:
        if e["ph"] == "M" and e["name"] == "thread_name" and e["args"]["name"].startswith("core "):
            cores[e["tid"]] = e["args"]["name"]
    return doc, cores


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("trace")
    parser.add_argument("picture")
    parser.add_argument("--from", dest="start", type=float, default=None, help="milliseconds")
    parser.add_argument("--to", dest="end", type=float, default=None, help="milliseconds")
    args = parser.parse_args()

    doc, cores = load(args.trace)
    bars = {}  # (tid, name) -> [(start, width)] in milliseconds
    ticks = {}  # tid -> [time]
    last = 0.0
    for e in doc["traceEvents"]:
        if e.get("tid") not in cores:
            continue
        start = e["ts"] / 1000.0
        if e["ph"] == "X" and e["name"] in STYLES:
            width = e["dur"] / 1000.0
            bars.setdefault((e["tid"], e["name"]), []).append((start, width))
            last = max(last, start + width)
        elif e["ph"] == "i":
            ticks.setdefault(e["tid"], []).append(start)
    lo = args.start if args.start is not None else 0.0
    hi = args.end if args.end is not None else last

    fig, ax = plt.subplots(figsize=(12, 0.6 * len(cores) + 1.6))
    for name, (colour, bottom, height) in STYLES.items():
        for tid in cores:
            spans = [(s, w) for s, w in bars.get((tid, name), []) if s + w >= lo and s <= hi]
            if spans:
                ax.broken_barh(spans, (tid + bottom, height), facecolors=colour, linewidth=0)
    for tid, times in ticks.items():
        shown = [t for t in times if lo <= t <= hi]
        ax.vlines(shown, tid + 0.82, tid + 0.95, colors="#9467bd", linewidth=0.6)
    ax.set_xlim(lo, hi)
    ax.set_ylim(len(cores), 0)
    ax.set_yticks([tid + 0.5 for tid in cores])
    ax.set_yticklabels([cores[tid] for tid in cores])
    ax.set_xlabel("milliseconds since the runtime's start")
    legend = [Patch(facecolor=c, label=n) for n, (c, _, _) in STYLES.items()]
    legend.append(Patch(facecolor="#9467bd", label="request"))
    ax.legend(handles=legend, loc="upper center", bbox_to_anchor=(0.5, -0.35 if len(cores) < 4 else -0.18),
              ncol=len(legend), frameon=False, fontsize="small")
    fig.tight_layout()
    fig.savefig(args.picture, dpi=110)


if __name__ == "__main__":
    main()
