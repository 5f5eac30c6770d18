"""The scripts' install step: it builds when, and only when, a source is newer than the last
install or a module does not import, and a failed build leaves the package marked unbuilt."""

from __future__ import annotations

import os
import subprocess
import time
from pathlib import Path

INSTALL = Path(__file__).resolve().parents[2] / "scripts" / "install.sh"
SOURCE_FOLDERS = ("rules", "rules_binding", "self_play", "harness")


def fake_tree(tmp_path: Path) -> Path:
    """A source tree and an interpreter that logs each pip install, fails it when told to,
    and fails to import a module named in ``missing``."""
    for folder in SOURCE_FOLDERS:
        (tmp_path / folder).mkdir()
        (tmp_path / folder / "source.txt").write_text("")
    (tmp_path / "CMakeLists.txt").write_text("")
    (tmp_path / "pyproject.toml").write_text("")
    python = tmp_path / "python"
    python.write_text(
        "#!/usr/bin/env bash\n"
        'here="$(dirname "$0")"\n'
        'if [ "$1" = -c ]; then ! grep -qx "$2" "$here/missing" 2>/dev/null; exit; fi\n'
        'echo "$@" >> "$here/installs"\n'
        '[ ! -f "$here/fail" ]\n')
    python.chmod(0o755)
    return tmp_path


def install(tree: Path, step: str = 'install_when_changed "[train]" m') -> int:
    """Runs the step; the number of pip installs made so far."""
    subprocess.run(
        ["bash", "-c", f"set -euo pipefail; source {INSTALL}; {step}"],
        env={**os.environ, "root": str(tree), "venv": str(tree), "PYTHON": str(tree / "python")},
        check=False, capture_output=True)
    log = tree / "installs"
    return len(log.read_text().splitlines()) if log.exists() else 0


def at(path: Path, moment: float) -> None:
    os.utime(path, (moment, moment))


def test_the_step_builds_exactly_when_a_source_changed_or_an_import_fails(tmp_path: Path) -> None:
    tree = fake_tree(tmp_path)
    assert install(tree) == 1                     # never installed
    assert f"install -q --disable-pip-version-check --no-build-isolation {tree}[train]" in (
        tree / "installs").read_text()
    # Times are set by hand, the sources first a day back: a file system's clock is coarse.
    start = time.time() - 86400
    for source in tree.rglob("*.t*"):
        at(source, start)
    stamp = tree / ".tralix-installed"
    at(stamp, start + 1)
    assert install(tree) == 1

    for count, folder in enumerate(SOURCE_FOLDERS, start=2):
        at(tree / folder / "source.txt", start + 10 * count)  # edited after the install
        assert install(tree) == count, folder
        at(stamp, start + 10 * count + 1)
    bytecode = tree / "harness" / "__pycache__" / "source.cpython-313.pyc"
    bytecode.parent.mkdir()
    bytecode.touch()
    assert install(tree) == 1 + len(SOURCE_FOLDERS)  # bytecode is not a source

    (tree / "missing").write_text("import m\n")
    assert install(tree) == 2 + len(SOURCE_FOLDERS)


def test_a_failed_build_leaves_the_last_stamp_so_the_next_call_builds_again(
        tmp_path: Path) -> None:
    tree = fake_tree(tmp_path)
    (tree / "fail").touch()
    assert install(tree) == 1
    assert not (tree / ".tralix-installed").exists()
    (tree / "fail").unlink()
    assert install(tree) == 2
    assert install(tree) == 2


def test_the_tests_install_always_builds_and_stamps_so_training_does_not_build_again(
        tmp_path: Path) -> None:
    tree = fake_tree(tmp_path)
    assert install(tree, 'install_now "[test,train,ray]"') == 1
    assert install(tree, 'install_now "[test,train,ray]"') == 2
    assert install(tree) == 2
    assert (tree / "installs").read_text().splitlines()[-1].endswith(f"{tree}[test,train,ray]")
