"""The package type-checked: ``mypy --strict`` over python/qir7311 with python/mypy.ini."""

from __future__ import annotations

import importlib.util
import subprocess
import sys
from pathlib import Path

import pytest

PYTHON_DIR = Path(__file__).resolve().parents[2] / "python"


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed (Debian's python3-mypy)")
def test_the_package_is_clean_under_mypy_strict(tmp_path):
    # The cache in the test's own directory: none is written into the source tree.
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--config-file", "mypy.ini", "--cache-dir", str(tmp_path / "cache"),
         "qir7311"],
        cwd=PYTHON_DIR, capture_output=True, text=True,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.startswith("Success:"), done.stdout
