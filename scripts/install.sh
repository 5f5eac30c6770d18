#!/usr/bin/env bash
# The install steps of the scripts and the learning benchmarks, sourced by venv.sh, which sets
# root (the top of the tree), venv and PYTHON (its interpreter).

# Marks the sources of the last successful install by its time.
install_stamp="$venv/.tralix-installed"

# Builds and installs the package into .venv (a copy, not a link) when a source file is newer
# than the last install or one of the modules named does not import. First argument: the
# extras ("[train]" or ""); the rest: the modules that must import afterwards.
install_when_changed() {
    local extras="$1"
    shift
    local stamp="$install_stamp" imports
    imports="$(IFS=,; echo "$*")"
    if [ ! -f "$stamp" ] ||
        [ -n "$(cd "$root" && find CMakeLists.txt pyproject.toml rules rules_binding self_play \
            harness -newer "$stamp" -type f -not -path '*/__pycache__/*' 2>/dev/null | head -n 1)" ] ||
        ! "$PYTHON" -c "import $imports" 2>/dev/null; then
        echo "building and installing $imports..." >&2
        install_now "$extras"
    fi
}

# Builds and installs the package with the extras given, whatever the stamp says, and stamps
# it on success, so that the steps above know what is installed.
install_now() {
    local stamp="$install_stamp"
    # Stamped with the time the build started: a source edited during the build is newer.
    touch "$stamp.next"
    "$PYTHON" -m pip install -q --disable-pip-version-check --no-build-isolation "${root}$1"
    mv "$stamp.next" "$stamp"
}

# What the training script and the learning benchmarks run on: everything, with the extra.
install_for_training() {
    install_when_changed "[train]" tralix_self_play tralix_engine tralix_rules tralix_harness \
        torch onnx onnxruntime matplotlib
}
