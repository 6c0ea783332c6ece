# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The key=value lines that the test programs print (the q35 test kernel on the
serial port, the firmware cases' PEIMs on the debug port), read back as facts
for the case runners: each line is a label followed by Key=Value words."""
import re


def fields_of(output):
    found = []  # (label, key, value)
    for line in output.splitlines():
        words = line.strip().split()
        if not words:
            continue
        for word in words[1:]:
            m = re.fullmatch(r"([A-Za-z0-9]+)=(\S+)", word)
            if m:
                found.append((words[0], m.group(1), m.group(2)))
    return found


def values(found, key):
    """The values of KEY, or of LABEL.KEY: every line's, or the labelled lines'."""
    label, _, name = key.rpartition(".")
    return [v for (l, k, v) in found if k == name and (not label or l == label)]
