"""The network's choices on the same games, without self-play: each variant is `tralix train`
from scratch on all but one fold of a data file's games, then scored on the fold it never saw:
the value loss (cross-entropy against each game's outcome, ln 4 = 1.386 a uniform guess) over
every held-out position, and over every position of as many of its training games. Each
variant's difference from the first one is paired by fold, with its 95 % interval over the
folds (Student's t).

    .venv/bin/python bench/offline_ablation.py data/games.jsonl.gz --side 20 --folds 3 \\
        --test-games 100 --steps 400 --variant b4="" --variant b6="--blocks 6" \\
        [--train-games N] [--folder data/offline] [--parallel 2]

Fold k holds out the games on lines k * T to (k + 1) * T - 1 of the file (T the test games)
and trains with seed k on the others (or the first N of them: fewer games at the same steps
ask what the choice does where the training passes over its games several times, as the loop
does). The figures depend on the games and the steps alone, not on the
machine's speed, so a choice of the network's size or of its losses can be probed here on any
machine; whether it pays in the loop's wall time is for a loop screen. With --parallel 2 two
trainings go at once on one thread each. Each fold's files, checkpoints and figures
(`NAME-fK.json`) stay in the folder, and a figure already there is read back, so a folder of
kept figures reprints the tables without the games.
"""

from __future__ import annotations

import argparse
import gzip
import json
import shlex
import subprocess
import time
from pathlib import Path
from typing import IO, Any

import numpy as np
import torch
from run_figures import Variant, interval, parse_variant, tralix

from tralix_harness.data.samples import read_data_file
from tralix_harness.data.symmetries import make_batch
from tralix_harness.learning.losses import batch_losses
from tralix_harness.learning.settings import TrainSettings
from tralix_harness.networks.model import load_model


def split(games: Path, folder: Path, fold: int, test_games: int,
          train_games: int | None) -> tuple[Path, Path]:
    """The fold's training and held-out files (one game per line, as the data file has them):
    the training games are the first ``train_games`` of the others (all without it)."""
    cap = "" if train_games is None else str(train_games)
    train = folder / f"fold{fold}-train{cap}.jsonl.gz"
    test = folder / f"fold{fold}-test.jsonl.gz"
    if not (train.exists() and test.exists()):
        with gzip.open(games, "rt") as source:
            lines = source.readlines()
        held = range(fold * test_games, (fold + 1) * test_games)
        if held.stop > len(lines):
            raise SystemExit(f"{games}: {len(lines)} games, too few for fold {fold} of "
                             f"{test_games}")
        others = [line for i, line in enumerate(lines) if i not in held]
        with gzip.open(train, "wt") as out:
            out.writelines(others[:train_games])
        with gzip.open(test, "wt") as out:
            out.writelines(lines[i] for i in held)
    return train, test


def held_out_losses(checkpoint: Path, games: Path, side: int,
                    limit: int | None = None) -> dict[str, float]:
    """The network's mean value loss over every position of the file's first ``limit`` games
    (all without it), its mean policy loss over the positions with a policy target (the
    targets training takes by default), and the positions."""
    model, _ = load_model(checkpoint, side)
    model.eval()
    defaults = TrainSettings()
    value = policy = 0.0
    positions = targets = 0
    with torch.no_grad():
        for game in read_data_file(games, side, limit, lookahead=False, full=True).games:
            batch = make_batch(game, np.arange(len(game)), side, defaults.target_temperature,
                               defaults.sharpen_improved)
            losses = batch_losses(model, batch)
            counted = int(batch.policy_mask.sum())
            value += float(losses.value) * len(game)
            policy += float(losses.policy) * counted
            positions += len(game)
            targets += counted
    return {"value": value / positions, "policy": policy / max(targets, 1),
            "positions": positions}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("games", type=Path, help="a data file of self-play games")
    parser.add_argument("--variant", type=parse_variant, action="append", required=True,
                        help="NAME=OPTIONS of tralix train (repeat); the first is the control")
    parser.add_argument("--side", type=int, default=20)
    parser.add_argument("--folds", type=int, default=3)
    parser.add_argument("--test-games", type=int, default=100)
    parser.add_argument("--train-games", type=int,
                        help="train on the first N of the other folds' games (all without it)")
    parser.add_argument("--steps", type=int, default=400)
    parser.add_argument("--parallel", type=int, choices=(1, 2), default=2)
    parser.add_argument("--folder", type=Path, default=Path("data/offline"))
    args = parser.parse_args()
    args.folder.mkdir(parents=True, exist_ok=True)
    threads = "1" if args.parallel > 1 else "2"
    torch.set_num_threads(int(threads))

    def score(checkpoint: Path, fold: int) -> dict[str, Any]:
        """The network's losses on its held-out fold and on as many of its training games,
        kept beside it."""
        train, test = split(args.games, args.folder, fold, args.test_games, args.train_games)
        held_out = held_out_losses(checkpoint, test, args.side)
        trained = held_out_losses(checkpoint, train, args.side, args.test_games)
        result = {"held_out": held_out["value"], "trained": trained["value"],
                  "positions": held_out["positions"], "held_out_policy": held_out["policy"],
                  "trained_policy": trained["policy"]}
        checkpoint.with_suffix(".json").write_text(json.dumps(result))
        return result

    figures: dict[tuple[str, int], dict[str, Any]] = {}
    # Every fold's trainings share one queue, so that both cores stay busy to the end.
    pending = [(fold, variant) for fold in range(args.folds) for variant in args.variant]
    running: list[tuple[int, Variant, Path, subprocess.Popen[bytes], IO[bytes]]] = []
    while pending or running:
        while pending and len(running) < args.parallel:
            fold, variant = pending.pop(0)
            checkpoint = args.folder / f"{variant.name}-f{fold}.pt"
            kept = checkpoint.with_suffix(".json")
            if kept.exists():
                figure = json.loads(kept.read_text())
                if "held_out_policy" not in figure and checkpoint.exists():
                    figure = score(checkpoint, fold)  # kept before the policy was scored
                figures[(variant.name, fold)] = figure
                continue
            train, _ = split(args.games, args.folder, fold, args.test_games, args.train_games)
            command = tralix("train", "--output", str(checkpoint), "--side", str(args.side),
                             "--steps", str(args.steps), "--checkpoint-every", str(args.steps),
                             "--train-threads", threads, "--seed", str(fold),
                             *variant.options, str(train))
            print("$", shlex.join(command), flush=True)
            log = open(args.folder / f"{variant.name}-f{fold}.log", "wb")  # noqa: SIM115
            running.append((fold, variant, checkpoint,
                            subprocess.Popen(command, stdout=log, stderr=log), log))
        finished = next((job for job in running if job[3].poll() is not None), None)
        if finished is None:
            if running:
                time.sleep(2.0)
            continue
        running.remove(finished)
        fold, variant, checkpoint, process, output = finished
        output.close()
        if process.returncode:
            for job in running:
                job[3].kill()
            raise SystemExit(f"training {variant.name} on fold {fold} failed: see "
                             f"{args.folder / f'{variant.name}-f{fold}.log'}")
        figures[(variant.name, fold)] = score(checkpoint, fold)

    control = args.variant[0].name
    folds = range(args.folds)

    def policy(figure: dict[str, Any], key: str) -> str:
        return f"{figure[key]:.3f}" if key in figure else "–"

    print("| variant | fold | value loss, training games | held-out games (positions) | "
          "policy loss, training games | held-out games |")
    print("| --- | --- | --- | --- | --- | --- |")
    for variant in args.variant:
        for fold in folds:
            f = figures[(variant.name, fold)]
            print(f"| {variant.name} | {fold} | {f['trained']:.3f} | {f['held_out']:.3f} "
                  f"({f['positions']}) | {policy(f, 'trained_policy')} | "
                  f"{policy(f, 'held_out_policy')} |")
    print()
    print(f"| variant | held-out value loss, mean of folds | minus {control}, paired by fold | "
          f"training games, mean | held-out policy loss | minus {control} |")
    print("| --- | --- | --- | --- | --- | --- |")
    for variant in args.variant:
        own = [figures[(variant.name, k)]["held_out"] for k in folds]
        base = [figures[(control, k)]["held_out"] for k in folds]
        train_loss = [figures[(variant.name, k)]["trained"] for k in folds]
        row = (f"| {variant.name} | {interval(own)} | "
               f"{interval(list(np.subtract(own, base)))} | {interval(train_loss)} |")
        if all("held_out_policy" in figures[(name, k)]
               for name in (variant.name, control) for k in folds):
            own = [figures[(variant.name, k)]["held_out_policy"] for k in folds]
            base = [figures[(control, k)]["held_out_policy"] for k in folds]
            row += f" {interval(own)} | {interval(list(np.subtract(own, base)))} |"
        else:
            row += " – | – |"
        print(row)


if __name__ == "__main__":
    main()
