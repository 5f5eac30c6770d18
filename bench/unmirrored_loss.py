"""The window's value loss of a mirrored run, generation by generation: over every sample the
generation trained on, and over the samples left unmirrored (the positions as played, what
a run without mirrors trains on), with the mean difference over the generations and its
95 % interval (Student's t).

    .venv/bin/python bench/unmirrored_loss.py data/runs20-30/s0

Runs whose loop did not log ``value_loss_unmirrored`` print nothing for those generations.
"""

from __future__ import annotations

import argparse
import json
from pathlib import Path

from run_figures import interval


def halves(run: Path) -> list[tuple[int, float, float]]:
    """(generation, value loss, value loss unmirrored) of each generation that logged both."""
    rows = []
    for text in (run / "metrics.jsonl").read_text().splitlines():
        line = json.loads(text)
        train = line.get("train") or {}
        whole, unmirrored = train.get("value_loss"), train.get("value_loss_unmirrored")
        if isinstance(whole, float) and isinstance(unmirrored, float):
            rows.append((int(line["generation"]), whole, unmirrored))
    return rows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("runs", type=Path, nargs="+", help="run folders")
    args = parser.parse_args()
    print("| run | generation | value loss | unmirrored | difference |")
    print("| --- | --- | --- | --- | --- |")
    for run in args.runs:
        rows = halves(run)
        for generation, whole, unmirrored in rows:
            print(f"| {run} | {generation} | {whole:.4f} | {unmirrored:.4f} | "
                  f"{unmirrored - whole:+.4f} |")
        if len(rows) > 1:
            print(f"| {run} | mean of {len(rows)} | | | "
                  f"{interval([u - w for _, w, u in rows], 4)} |")


if __name__ == "__main__":
    main()
