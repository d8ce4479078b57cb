"""Runs the benchmarks: every bench/<topic>/bench.py, or only the topics named on the command line.

Each benchmark measures its peers in the same run and prints its figures as ratios against them.
"""
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent


def main(argv):
    topics = sorted(p.parent.name for p in HERE.glob("*/bench.py"))
    chosen = argv or topics
    unknown = [t for t in chosen if t not in topics]
    if unknown:
        print(f"unknown benchmark(s): {', '.join(unknown)}; known: {', '.join(topics) or 'none'}")
        return 2
    status = 0
    for topic in chosen:
        print(f"== bench {topic}", flush=True)
        status |= subprocess.call([sys.executable, str(HERE / topic / "bench.py")])
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
