#!/usr/bin/python3
"""Each program's bash completion as bash runs it: the words it offers after "-" are the
options that the program's --help documents, no more and no fewer (FennowServerTest has no
options, and its completion offers none); a word that is not an option gets the default
completion."""

import os
import re
import subprocess
import unittest

COMPLETIONS = os.environ["KOVRIN_COMPLETIONS"]
# Each program and how to run it, from the build.
PROGRAMS = dict(item.split("=", 1) for item in os.environ["KOVRIN_PROGRAMS"].split(";"))
# The list of a help text: lines that start with options ("  -c, --count N   send N ...").
LISTED = re.compile(r"^ {1,8}(-[^ ,=]+(?:[ =][A-Z][A-Z0-9:_.]*)?(?:, -[^ ,=]+(?:[ =][A-Z][A-Z0-9:_.]*)?)*)(?= |$)")


def completed(program, word):
    """What the completion of program offers for word, as bash computes it."""
    script = (f'source "{os.path.join(COMPLETIONS, program)}"\n'
              f'COMP_WORDS=({program} "$1"); COMP_CWORD=1\n'
              f'$(complete -p {program} | sed -n "s/.* -F \\([^ ]*\\) .*/\\1/p") {program} "$1"\n'
              'printf "%s\\n" "${COMPREPLY[@]}"\n')
    result = subprocess.run(["bash", "--norc", "-c", script, "bash", word], capture_output=True,
                            text=True, timeout=30, check=True)
    return [line for line in result.stdout.split("\n") if line]


def documented(program):
    """The options that program's --help lists (kovrin-ping's agent has a help of its own,
    shown when the command line is an agent's; FennowServerTest has no --help and no
    options)."""
    if program == "FennowServerTest":
        return set()
    helps = [["--help"]] + ([["--help", "a", "b"]] if program == "kovrin-ping" else [])
    options = set()
    for args in helps:
        result = subprocess.run(PROGRAMS[program].split() + args, capture_output=True,
                                text=True, timeout=30)
        assert result.returncode == 0, result.stderr
        for line in result.stdout.split("\n"):
            match = LISTED.match(line)
            if match:
                options.update(item.split(" ")[0].split("=")[0]
                               for item in match.group(1).split(", "))
    return options

class Completion(unittest.TestCase):
    def test_words_are_the_documented_options(self):
        for program in PROGRAMS:
            with self.subTest(program=program):
                words = completed(program, "-")
                self.assertEqual(len(words), len(set(words)), "each word once")
                self.assertEqual(set(words), documented(program))

    def test_a_prefix_narrows_and_operands_are_left_to_bash(self):
        self.assertEqual(completed("kovrin-echo", "--budget"), ["--budget", "--budget-bytes"])
        self.assertEqual(completed("kovrin-ping", "--met"), ["--metrics-listen"])
        self.assertEqual(completed("kovrin-ping", "127.0"), [])
        registered = subprocess.run(["bash", "--norc", "-c",
                                     f'source "{COMPLETIONS}/kovrin-ping"; complete -p kovrin-ping'],
                                    capture_output=True, text=True, timeout=30,
                                    check=True).stdout
        self.assertIn("-o default", registered)


if __name__ == "__main__":
    unittest.main(verbosity=2)
