"""scripts/skipped-tests: the reason of every skipped test, from a real ctest run.

A small CTest project runs tests that print what GoogleTest and pytest print
when they skip, and one that passes; the script must name each skipped test
with its reason and nothing else.
"""

from __future__ import annotations

import subprocess
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "skipped-tests"

PROJECT = r"""
cmake_minimum_required(VERSION 3.20)
project(skips LANGUAGES NONE)
enable_testing()
add_test(NAME Suite.SkipsOnArm COMMAND sh -c "echo '[ RUN      ] Suite.SkipsOnArm'; echo 'x.cpp:12: Skipped'; echo 'no Python for another machine'; echo '[  SKIPPED ] Suite.SkipsOnArm (1 ms)'")
add_test(NAME Suite.SkipsSilently COMMAND sh -c "echo 'x.cpp:20: Skipped'; echo '[  SKIPPED ] Suite.SkipsSilently (0 ms)'")
set_tests_properties(Suite.SkipsOnArm Suite.SkipsSilently PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
add_test(NAME python_serve COMMAND sh -c "echo '3 passed, 1 skipped'; echo 'SKIPPED [1] test_serve.py:40: no chromium on this machine'")
add_test(NAME Suite.Passes COMMAND sh -c "echo 'Skipped nothing'")
"""


def test_each_skipped_test_is_named_with_its_reason(tmp_path):
    (tmp_path / "CMakeLists.txt").write_text(PROJECT)
    build = tmp_path / "build"
    subprocess.run(["cmake", "-S", str(tmp_path), "-B", str(build)], check=True, capture_output=True)
    subprocess.run(["ctest", "--test-dir", str(build)], check=True, capture_output=True)
    done = subprocess.run([str(SCRIPT), str(build)], check=True, capture_output=True, text=True)
    assert sorted(done.stdout.splitlines()) == [
        "build: Suite.SkipsOnArm skipped: no Python for another machine",
        "build: Suite.SkipsSilently skipped: (no reason given)",
        "build: python_serve skipped: test_serve.py:40: no chromium on this machine",
    ]


def test_a_build_without_a_test_run_says_nothing(tmp_path):
    done = subprocess.run([str(SCRIPT), str(tmp_path)], check=True, capture_output=True, text=True)
    assert done.stdout == ""
