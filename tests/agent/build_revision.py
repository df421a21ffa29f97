#!/usr/bin/python3
"""The source revision in the agent's build description.

- The revision script gives the checkout's HEAD for the source tree (when
  it is a checkout), and "unknown" padded to 40 characters for a tree that
  is no checkout or only sits inside another repository's work tree.
- It rewrites its header only when the text changes (an unchanged revision
  recompiles nothing).
- The built agent's -build-version ends in the revision its build wrote.

Usage: build_revision.py --agent PATH --source DIR --header PATH
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

UNKNOWN = "unknown" + "0" * 33


def revision_of(header):
    with open(header) as f:
        text = f.read()
    marker = '#define ZQ_SOURCE_REVISION "'
    at = text.index(marker) + len(marker)
    return text[at:text.index('"', at)]


def run_script(script, source, header):
    subprocess.run(["cmake", "-DSOURCE_DIR=" + source, "-DOUTPUT=" + header, "-P", script],
                   check=True, capture_output=True, timeout=60)
    return revision_of(header)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--agent", required=True)
    p.add_argument("--source", required=True)
    p.add_argument("--header", required=True)
    args = p.parse_args()
    script = os.path.join(args.source, "cmake", "source_revision.cmake")
    problems = []
    git = shutil.which("git")
    with tempfile.TemporaryDirectory() as tmp:
        header = os.path.join(tmp, "rev.h")
        got = run_script(script, args.source, header)
        want = UNKNOWN
        if git:
            top = subprocess.run([git, "-C", args.source, "rev-parse", "--show-toplevel"],
                                 capture_output=True, text=True)
            if top.returncode == 0 and os.path.realpath(top.stdout.strip()) == os.path.realpath(args.source):
                want = subprocess.run([git, "-C", args.source, "rev-parse", "HEAD"], check=True,
                                      capture_output=True, text=True).stdout.strip()
        if got != want:
            problems.append("source tree: %r, want %r" % (got, want))

        before = os.stat(header).st_mtime_ns
        os.utime(header, ns=(before - 10**9, before - 10**9))
        run_script(script, args.source, header)
        if os.stat(header).st_mtime_ns != before - 10**9:
            problems.append("an unchanged revision rewrote the header")

        plain = os.path.join(tmp, "tarball")
        os.makedirs(os.path.join(plain, "cmake"))
        got = run_script(script, plain, header)
        if got != UNKNOWN:
            problems.append("a tree that is no checkout: %r, want %r" % (got, UNKNOWN))

        if git:
            outer = os.path.join(tmp, "outer")
            inner = os.path.join(outer, "unpacked")
            os.makedirs(inner)
            env = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.invalid",
                       GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@example.invalid")
            for cmd in (["init", "-q"], ["commit", "-q", "--allow-empty", "-m", "outer"]):
                subprocess.run([git, "-C", outer] + cmd, check=True, capture_output=True, env=env)
            got = run_script(script, inner, header)
            if got != UNKNOWN:
                problems.append("a tree inside another repository: %r, want %r" % (got, UNKNOWN))

    built = revision_of(args.header)
    out = subprocess.run([args.agent, "-build-version"], capture_output=True, text=True, timeout=120)
    last = out.stdout.strip().split(" ")[-1] if out.stdout.strip() else ""
    if out.returncode != 0 or not out.stdout.startswith("# Built ") or last != built:
        problems.append("agent -build-version: status %d, %r; want it to end in %r"
                        % (out.returncode, out.stdout, built))
    if len(built) != 40:
        problems.append("built revision %r is not 40 characters" % built)
    for pr in problems:
        print("FAIL:", pr, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
