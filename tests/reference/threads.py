"""Run a script under several OpenMP team sizes and collect what it prints."""

import os
import subprocess
import sys


def outputs_by_thread_count(script, threads):
    """stdout of `python -c script` with OMP_NUM_THREADS set to each count."""
    out = []
    for n in threads:
        run = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True,
                             text=True, env=dict(os.environ, OMP_NUM_THREADS=str(n)))
        out.append(run.stdout.strip())
    return out
