"""The README's Python example runs as written, as a user would paste it."""

import pathlib
import subprocess
import sys

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
HEADING = "## The Python API at a glance"
FENCE = "```python\n"


def readme_example():
    text = README.read_text(encoding="utf-8")
    start = text.find(HEADING)
    assert start >= 0, f"{README} has no heading {HEADING!r}"
    begin = text.find(FENCE, start)
    assert begin >= 0, f"{README} has no ```python block after {HEADING!r}"
    begin += len(FENCE)
    end = text.find("\n```", begin)
    assert end >= 0, f"the ```python block after {HEADING!r} in {README} is not closed"
    return text[begin:end + 1]


def test_the_readme_example_runs(tmp_path):
    code = readme_example()
    proc = subprocess.run(
        [sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=120
    )
    assert proc.returncode == 0, f"the README example failed:\n{proc.stderr}"
    assert '"tables"' in proc.stdout, proc.stdout
