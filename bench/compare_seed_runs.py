"""Two ways of learning, each run by `seed_runs.py` on the same seeds and kept with `--keep`,
side by side: each figure's mean over the seeds for both, and the variant's difference from the
control paired by seed, with its 95 % interval over the seeds (Student's t).

    .venv/bin/python bench/compare_seed_runs.py --seeds 0 1 2 \\
        --control bench/runs/side20-90min-mirrored --variant bench/runs/side20-90min-vmix

The figures are those of each kept seed's `seed_runs.json` and the scores of its network in
the ladders kept beside the seeds (any ladder file of the folder that rated that network: a
network's matches against a reference are the same games whichever ladder played them), and
with `--heldout` the held-out value loss of each network from the tables `heldout_value.py
--networks` printed (every network scored on the same positions).
"""

from __future__ import annotations

import argparse
import json
from pathlib import Path
from typing import Any

from run_figures import interval

from tralix_harness.base.statistics import mean_interval


def heldout_losses(tables: list[Path]) -> dict[str, float]:
    """Each network's held-out value loss, by checkpoint path, from printed tables."""
    losses = {}
    for table in tables:
        for line in table.read_text().splitlines():
            cells = [cell.strip() for cell in line.strip("|").split("|")]
            if len(cells) == 3 and cells[0].endswith(".pt"):
                losses[cells[0]] = float(cells[2])
    return losses


def seed_figures(folder: Path, seed: int, heldout: dict[str, float]) -> dict[str, float]:
    """One kept seed's figures by name, its ladder scores and held-out loss included."""
    kept = folder / f"s{seed}" / "seed_runs.json"
    if not kept.exists():
        raise SystemExit(f"{kept}: no such file (run seed_runs.py with --keep {folder})")
    run: dict[str, Any] = json.loads(kept.read_text())
    figures = {"generations": float(run["generations"]),
               "greedy vs 3 random": run["random"][0],
               "greedy vs 3 heuristics (arena)": run["heuristics"][0],
               "value loss, last generation": run["value_loss_last"],
               "value loss, last three": run["value_loss"]}
    if run["checkpoint"] in heldout:
        figures["held-out value loss"] = heldout[run["checkpoint"]]
    for ladder in sorted(folder.glob("ladder-*-s*.json")):
        table = json.loads(ladder.read_text())
        mode = "greedy" if not table.get("sims") else f"searching {table['sims']}"
        for score in table["scores"]:
            if score["rated"] == run["checkpoint"]:
                figures[f"{mode} vs 3 {score['opponent']} (ladder)"] = score["mean"]
    return figures


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--control", type=Path, required=True)
    parser.add_argument("--variant", type=Path, required=True)
    parser.add_argument("--seeds", type=int, nargs="+", default=[0, 1, 2])
    parser.add_argument("--heldout", type=Path, nargs="*", default=[],
                        help="tables printed by heldout_value.py --networks")
    args = parser.parse_args()
    heldout = heldout_losses(args.heldout)

    control = {seed: seed_figures(args.control, seed, heldout) for seed in args.seeds}
    variant = {seed: seed_figures(args.variant, seed, heldout) for seed in args.seeds}
    names = [name for name in control[args.seeds[0]]
             if all(name in figures for figures in (*control.values(), *variant.values()))]
    print(f"| figure (seeds {', '.join(map(str, args.seeds))}) | {args.control.name} | "
          f"{args.variant.name} | difference, paired by seed | each seed's difference |")
    print("| --- | --- | --- | --- | --- |")
    for name in names:
        before = [control[seed][name] for seed in args.seeds]
        after = [variant[seed][name] for seed in args.seeds]
        differences = [a - b for a, b in zip(after, before, strict=True)]
        mean, half = mean_interval(differences)
        digits = 1 if name == "generations" else 3
        print(f"| {name} | {interval(before, digits)} | {interval(after, digits)} | "
              f"{mean:+.{digits}f} ± {half:.{digits}f} | "
              f"{', '.join(f'{d:+.{digits}f}' for d in differences)} |")


if __name__ == "__main__":
    main()
