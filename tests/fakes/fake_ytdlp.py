#!/usr/bin/python3 -S
"""A stand-in for yt-dlp, driven by scenario files beside it.

Asked for "--version" alone while a file "version" lies beside it, it prints
that file and exits, and the call is not counted as a run.

Run number N (counted in the file "runs" beside the program, starting at 0)
plays "scenario-N" when that exists, else "scenario". It first writes its
arguments to "args-N.json" and its environment to "env-N.json". Each
scenario line is one command:

  out TEXT       TEXT and a line feed to standard output
  err TEXT       the same to standard error
  outraw TEXT    TEXT alone to standard output (no line feed)
  outfile PATH   the bytes of PATH to standard output
  errfile PATH   the bytes of PATH to standard error
  repeat N TEXT  TEXT and a line feed, N times, to standard output
  errrepeat N TEXT
                 the same to standard error
  fill N CHAR    N times CHAR to standard output, without a line feed
  mark NAME      creates the file NAME beside the program
  every SECONDS TEXT
                 TEXT to standard output every SECONDS, until killed
  grandchild     starts "sleep 600" and writes its pid to "grandchild-N"
  errlater SECONDS TEXT
                 a grandchild writes TEXT to standard error after SECONDS,
                 while this program goes on (and may exit before it)
  sleep SECONDS
  exit CODE

TEXT takes backslash escapes (\\r, \\xff, \\\\), so any byte can be written.
Without an "exit" line the program exits with 0.
"""

import codecs
import json
import os
import subprocess
import sys
import time


def text_bytes(text):
    return codecs.escape_decode(text.encode("utf-8"))[0]


def main():
    here = os.path.dirname(os.path.abspath(sys.argv[0]))
    version = os.path.join(here, "version")
    if sys.argv[1:] == ["--version"] and os.path.exists(version):
        with open(version, "rb") as f:
            sys.stdout.buffer.write(f.read())
        return
    counter = os.path.join(here, "runs")
    try:
        with open(counter) as f:
            run = int(f.read().strip() or "0")
    except FileNotFoundError:
        run = 0
    with open(counter, "w") as f:
        f.write(str(run + 1))
    with open(os.path.join(here, "args-%d.json" % run), "w") as f:
        json.dump(sys.argv[1:], f)
    with open(os.path.join(here, "env-%d.json" % run), "w") as f:
        json.dump(dict(os.environ), f)

    scenario = os.path.join(here, "scenario-%d" % run)
    if not os.path.exists(scenario):
        scenario = os.path.join(here, "scenario")
    with open(scenario, encoding="utf-8") as f:
        commands = [line.rstrip("\n") for line in f if line.strip()]

    out = sys.stdout.buffer
    err = sys.stderr.buffer
    for command in commands:
        word, _, rest = command.partition(" ")
        if word == "out":
            out.write(text_bytes(rest) + b"\n")
            out.flush()
        elif word == "err":
            err.write(text_bytes(rest) + b"\n")
            err.flush()
        elif word == "outraw":
            out.write(text_bytes(rest))
            out.flush()
        elif word in ("outfile", "errfile"):
            stream = out if word == "outfile" else err
            with open(rest, "rb") as f:
                stream.write(f.read())
            stream.flush()
        elif word in ("repeat", "errrepeat"):
            stream = out if word == "repeat" else err
            count, _, text = rest.partition(" ")
            line = text_bytes(text) + b"\n"
            for _ in range(int(count)):
                stream.write(line)
            stream.flush()
        elif word == "fill":
            count, _, char = rest.partition(" ")
            left = int(count)
            piece = text_bytes(char) * (1 << 20)
            while left > 0:
                out.write(piece[:left])
                left -= min(left, len(piece))
            out.flush()
        elif word == "mark":
            open(os.path.join(here, rest), "w").close()
        elif word == "every":
            seconds, _, text = rest.partition(" ")
            line = text_bytes(text) + b"\n"
            while True:
                out.write(line)
                out.flush()
                time.sleep(float(seconds))
        elif word == "grandchild":
            child = subprocess.Popen(["sleep", "600"])
            with open(os.path.join(here, "grandchild-%d" % run), "w") as f:
                f.write(str(child.pid))
        elif word == "errlater":
            delay, _, text = rest.partition(" ")
            subprocess.Popen(["sh", "-c", 'exec >/dev/null; sleep "$1"; printf "%s\\n" "$2" >&2', "sh", delay, text])
        elif word == "sleep":
            time.sleep(float(rest))
        elif word == "exit":
            sys.exit(int(rest))


main()
