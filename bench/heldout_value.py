"""The value loss of an ablation's networks on games they never trained on.

The loop's metrics report the value loss on the training window, which more passes over the
same few games drive down without the head reading positions any better. Here each run's last
network is scored on the last generation's games of the control's runs of the other seeds
(played by networks as strong, never in its window): the mean over every position of the
cross-entropy against each game's outcome (ln 4 = 1.386 is a uniform guess). Each variant's
difference from the control is paired by seed, with its 95 % interval over the seeds
(Student's t).

    .venv/bin/python bench/heldout_value.py --side 20 --seeds 0 1 2 \\
        --folder data/abl20-anneal --variant now --variant steps400

With `--networks` it scores the checkpoints named instead, each on the last games of the
runs of `--games-of` (none of them trained on), so networks of different runs and machines
read on one set of positions:

    .venv/bin/python bench/heldout_value.py --side 20 \
        --networks bench/runs/side20-90min-mirrored/s0/gen-0055.pt \
        --games-of data/abl20-refl/now-s0 data/abl20-refl/now-s1

The control is the first variant. With `--games-seeds` the games come from the control's runs
of those seeds (a variant run on fewer seeds than its control is then scored on the same games
as the control). Each run's figure is kept in its folder's `heldout.json` (beside
`ablation.json`, with the names of the runs whose games scored it) and read back from there
when those are the same, so kept run folders reprint the table.
"""

from __future__ import annotations

import argparse
import functools
import json
from pathlib import Path
from typing import Any

import numpy as np
import torch
from run_figures import interval, last_checkpoint
from value_phases import summed_value_loss

from tralix_harness.data.samples import Samples, read_data_file
from tralix_harness.networks.model import load_model


def last_games(run: Path) -> Path:
    files = sorted((run / "games").glob("gen-*.jsonl.gz"))
    if not files:
        raise SystemExit(f"{run}: no games")
    return files[-1]


@functools.cache
def games_of(run: Path, side: int) -> tuple[Samples, ...]:
    """The run's last games, read and replayed once for every network scored on them."""
    return tuple(read_data_file(last_games(run), side, lookahead=False, full=True).games)


def network_loss(checkpoint: Path, others: list[Path], side: int) -> tuple[float, int]:
    """The network's value loss over every position of ``others``' last games, and the
    positions."""
    model, _ = load_model(checkpoint, side)
    model.eval()
    total, positions = 0.0, 0
    for other in others:
        summed, count = summed_value_loss(model, games_of(other, side), side)
        total, positions = total + summed, positions + count
    return total / positions, positions


def heldout_loss(run: Path, others: list[Path], side: int) -> dict[str, Any]:
    """The run's last network's value loss over every position of ``others``' last games."""
    kept = run / "heldout.json"
    if kept.exists():
        read: dict[str, Any] = json.loads(kept.read_text())
        if read["games_of"] == [o.name for o in others]:
            return read
    loss, positions = network_loss(last_checkpoint(run), others, side)
    figures: dict[str, Any] = {
        "network": last_checkpoint(run).name, "games_of": [o.name for o in others],
        "positions": positions, "value_loss": loss}
    kept.write_text(json.dumps(figures))
    return figures


def networks_table(networks: list[Path], others: list[Path], side: int) -> None:
    print("| network | positions | held-out value loss |")
    print("| --- | --- | --- |")
    for checkpoint in networks:
        loss, positions = network_loss(checkpoint, others, side)
        print(f"| {checkpoint} | {positions} | {loss:.3f} |", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--variant", action="append", default=[],
                        help="a variant's name (repeat); the first is the control")
    parser.add_argument("--seeds", type=int, nargs="+", default=[])
    parser.add_argument("--networks", type=Path, nargs="+", default=None,
                        help="checkpoints to score instead of an ablation's runs")
    parser.add_argument("--games-of", type=Path, nargs="+", default=[],
                        help="with --networks: the run folders whose last games score them")
    parser.add_argument("--games-seeds", type=int, nargs="+", default=None,
                        help="the seeds whose control runs' games score the networks (each run "
                        "on the others' than its own; default: --seeds)")
    parser.add_argument("--side", type=int, default=20)
    parser.add_argument("--folder", type=Path, default=Path("data/ablation"))
    args = parser.parse_args()
    torch.set_num_threads(2)
    if args.networks is not None:
        if not args.games_of:
            parser.error("--networks needs --games-of")
        networks_table(args.networks, args.games_of, args.side)
        return
    if not args.variant or not args.seeds:
        parser.error("an ablation needs --variant and --seeds")
    games_seeds = args.games_seeds or args.seeds
    if any(not set(games_seeds) - {seed} for seed in args.seeds):
        parser.error("each run needs the games of another seed's control")

    control = args.variant[0]
    losses: dict[tuple[str, int], float] = {}
    print("| variant | seed | network | positions | held-out value loss |")
    print("| --- | --- | --- | --- | --- |")
    for variant in args.variant:
        for seed in args.seeds:
            others = [args.folder / f"{control}-s{s}" for s in games_seeds if s != seed]
            figures = heldout_loss(args.folder / f"{variant}-s{seed}", others, args.side)
            losses[(variant, seed)] = float(figures["value_loss"])
            print(f"| {variant} | {seed} | {figures['network']} | {figures['positions']} | "
                  f"{losses[(variant, seed)]:.3f} |")
    print()
    print(f"| variant | held-out value loss, mean of seeds | minus {control}, paired by seed |")
    print("| --- | --- | --- |")
    for variant in args.variant:
        own = [losses[(variant, s)] for s in args.seeds]
        base = [losses[(control, s)] for s in args.seeds]
        print(f"| {variant} | {interval(own)} | "
              f"{interval(list(np.subtract(own, base)))} |")


if __name__ == "__main__":
    main()
