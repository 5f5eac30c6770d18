#!/usr/bin/env bash
# Trains a network from scratch by self-play on side 10 for about ten minutes: builds and
# installs the module, the rules binding and the harness with the training extra (torch, onnx
# and ONNX Runtime, TensorBoard, matplotlib) into .venv when needed, then runs 'tralix loop' in a new run folder
# under data/. Prints a line per generation (losses, the greedy score against random players
# beside a random player's own, the score against the previous generation) and the learning
# curve's path. Extra arguments go to 'tralix loop' (e.g. --minutes 60).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/venv.sh"
cd "$root"

install_for_training

run_dir="data/train-$(date +%Y%m%d-%H%M%S)"
exec "$PYTHON" -m tralix_harness loop "$run_dir" --side 10 --minutes 10 "$@"
