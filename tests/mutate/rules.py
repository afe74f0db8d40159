#!/usr/bin/env python3
"""Faults made by rule over the library lines a git range changed.

    rules.py faults --range A..B [--seed N] [--src DIR]
    rules.py sync SRC DEST

"faults" prints, in run.sh's list format, one fault per operator and place
on every line of the library's sources (include/, protocol/, programs/,
admin/, discovery/, relay/) that the range added or changed and that the
working tree still holds, in an order shuffled by the seed (run.sh takes
its sample from the front). Each fault names the line ("at file:line",
"within 0") and a text that occurs once on it. The operators:

    delete     an expression statement on one line becomes ";"
    compare    < <=, > >=, == != flipped
    negate     the condition of an if or a while negated
    logic      && and || swapped
    constant   an integer constant plus one, and minus one
    return     a return or a break statement dropped
    ignore     a call's result ignored: "x = f(...);" becomes "(void)(f(...));",
               "T x = f(...);" becomes "T x{}; (void)(f(...));"

A fault that the argued list (tests/mutate/equivalent.txt) names, by its
file, its line's text and the line it makes, carries that list's
"equivalent" reason. Its "test" line names the test programs the lists of
tests/mutate name first for its file's faults, most named first: run.sh
runs them first, then the other test cases that ran the line unmutated.

"sync" makes DEST a copy of the tree SRC (the files git knows of, and new
ones it does not ignore) without touching a file whose content is already
the same, so that a build in the copy recompiles only what changed.
"""

import argparse
import os
import random
import re
import shutil
import subprocess
import sys
from collections import Counter

LIBRARY = ("include", "protocol", "programs", "admin", "discovery", "relay")
SOURCE = re.compile(r".*\.(cpp|cc|c|h|hpp)$")


def git(src, *args):
    return subprocess.run(["git", "-C", src] + list(args), check=True, stdout=subprocess.PIPE,
                          universal_newlines=True).stdout


# ---- Lines -------------------------------------------------------------------

HUNK = re.compile(r"^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@")


def hunks(diff):
    """(file, old start, old count, new start, new count) of a -U0 diff."""
    name = None
    for line in diff.splitlines():
        if line.startswith("+++ "):
            name = None if line[4:] == "/dev/null" else line[6:]
        m = HUNK.match(line)
        if m and name:
            yield (name, int(m.group(1)), int(m.group(2) or "1"), int(m.group(3)), int(m.group(4) or "1"))


def changed_lines(src, first, last):
    """{file: set of lines of the working tree} that first..last added or changed
    and that are still as last left them."""
    changed = {}
    for name, _, _, start, count in hunks(git(src, "diff", "-U0", "--no-renames", first, last, "--", *LIBRARY)):
        changed.setdefault(name, set()).update(range(start, start + count))
    # Where the working tree moved them since `last`.
    moves = {}
    for name, old, oldCount, new, newCount in hunks(git(src, "diff", "-U0", "--no-renames", last, "--", *changed)):
        moves.setdefault(name, []).append((old, oldCount, new, newCount))
    out = {}
    for name, lines in changed.items():
        if not SOURCE.match(name) or not os.path.isfile(os.path.join(src, name)):
            continue
        kept = set()
        for line in lines:
            shift, gone = 0, False
            for old, oldCount, new, newCount in moves.get(name, []):
                # An insertion (count 0) comes after line `old`.
                end = old + oldCount - 1 if oldCount else old
                if oldCount and old <= line <= end:
                    gone = True
                    break
                if (oldCount and line > end) or (not oldCount and line > old):
                    shift += newCount - oldCount
            if not gone:
                kept.add(line + shift)
        if kept:
            out[name] = kept
    return out


# ---- Tokens ------------------------------------------------------------------

TOKEN = re.compile(r"""
    (?P<space>[ \t\f\v]+|\\\n|\n)
  | (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<raw>(?:u8|[uUL])?R"(?P<delim>[^()\\ ]{0,16})\(.*?\)(?P=delim)")
  | (?P<string>(?:u8|[uUL])?"(?:[^"\\\n]|\\.)*")
  | (?P<char>(?:u8|[uUL])?'(?:[^'\\\n]|\\.)*')
  | (?P<number>(?:0[xX][0-9a-fA-F']+|\d[\d']*(?:\.\d*)?(?:[eE][+-]?\d+)?|\.\d+(?:[eE][+-]?\d+)?)[uUlLfF]*)
  | (?P<name>[A-Za-z_]\w*)
  | (?P<punct>\.\.\.|<<=|>>=|->\*|->|::|\+\+|--|<<|>>|<=|>=|==|!=|&&|\|\||[-+*/%&|^!=<>]=|[-+*/%&|^~!=<>?:;,.(){}\[\]#])
  | (?P<other>.)
""", re.S | re.X)


class Token:
    __slots__ = ("kind", "text", "line", "start", "end")

    def __init__(self, kind, text, line, start, end):
        self.kind, self.text, self.line, self.start, self.end = kind, text, line, start, end

    def __repr__(self):
        return "%s@%d:%d" % (self.text, self.line, self.start)


def tokenize(text):
    """Code tokens (no blanks, comments or preprocessor lines) with their line and
    their columns on it; a token spanning lines (a raw string) is left out of
    every mutation by marking it as other."""
    tokens = []
    line, col = 1, 0
    pos = 0
    directive = False
    at_line_start = True
    while pos < len(text):
        m = TOKEN.match(text, pos)
        kind = m.lastgroup
        value = m.group(0)
        if kind == "space" or kind == "comment":
            if "\n" in value:
                if value.endswith("\\\n"):
                    pass  # a continued line keeps a directive going
                else:
                    directive = False
                at_line_start = value.endswith("\n") and not value.endswith("\\\n")
        else:
            if at_line_start and value == "#":
                directive = True
            at_line_start = False
            if not directive:
                tokens.append(Token("other" if "\n" in value else kind, value, line, col, col + len(value)))
        newlines = value.count("\n")
        if newlines:
            line += newlines
            col = len(value) - value.rfind("\n") - 1
        else:
            col += len(value)
        pos = m.end()
    return tokens


# ---- Operators ---------------------------------------------------------------

KEYWORDS = {
    "alignas", "alignof", "asm", "auto", "bool", "break", "case", "catch", "char", "class", "const",
    "constexpr", "const_cast", "continue", "decltype", "default", "delete", "do", "double",
    "dynamic_cast", "else", "enum", "explicit", "extern", "false", "float", "for", "friend", "goto",
    "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "nullptr", "operator",
    "private", "protected", "public", "register", "reinterpret_cast", "return", "short", "signed",
    "sizeof", "static", "static_assert", "static_cast", "struct", "switch", "template", "this",
    "thread_local", "throw", "true", "try", "typedef", "typeid", "typename", "union", "unsigned",
    "using", "virtual", "void", "volatile", "while",
}
TYPE_WORDS = {"auto", "bool", "char", "const", "double", "float", "int", "long", "short", "signed",
              "unsigned", "void", "volatile", "static", "constexpr", "typename", "struct", "class"}
TEMPLATE_INSIDE = {"name", "number", "punct"}
TEMPLATE_PUNCT = {"::", ",", "*", "&", "<", ">", ">>"}
ASSIGN = {"=", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<=", ">>="}
FLIP = {"<": "<=", "<=": "<", ">": ">=", ">=": ">", "==": "!=", "!=": "=="}


def template_brackets(tokens):
    """Indexes of "<" and ">" that are template brackets, not comparisons: a "<"
    after a name, closed by a ">" on the same line with only names, numbers,
    "::", ",", "*", "&" and nested brackets in between."""
    out = set()
    for i, t in enumerate(tokens):
        if t.text != "<" or i == 0 or tokens[i - 1].kind != "name":
            continue
        depth, j = 0, i
        while j < len(tokens) and tokens[j].line == t.line:
            u = tokens[j]
            if u.text == "<":
                depth += 1
            elif u.text == ">":
                depth -= 1
            elif u.text == ">>":
                depth -= 2
            elif u.kind not in ("name", "number") and u.text not in TEMPLATE_PUNCT:
                break
            if depth <= 0:
                out.update(k for k in range(i, j + 1) if tokens[k].text in ("<", ">", ">>"))
                break
            j += 1
    if any(t.text == "template" for t in tokens):
        for i, t in enumerate(tokens):
            if t.text == "template" and i + 1 < len(tokens) and tokens[i + 1].text == "<":
                out.add(i + 1)
    return out


def matching(tokens, i):
    """The index of the bracket that closes tokens[i], or None."""
    pairs = {"(": ")", "[": "]", "{": "}"}
    opening, closing = tokens[i].text, pairs[tokens[i].text]
    depth = 0
    for j in range(i, len(tokens)):
        if tokens[j].text == opening:
            depth += 1
        elif tokens[j].text == closing:
            depth -= 1
            if depth == 0:
                return j
    return None


def heads_of(tokens):
    """Indexes of the ")" that ends an if, while, for or switch head."""
    heads = set()
    for i, t in enumerate(tokens):
        if t.text in ("if", "while", "for", "switch") and i + 1 < len(tokens) and tokens[i + 1].text == "(":
            j = matching(tokens, i + 1)
            if j is not None:
                heads.add(j)
    return heads


def statement_starts(tokens):
    """Indexes where a statement may start: after ";", "{", "}", or a ":" of a
    label, or after the ")" of an if/while/for head, or after "else"/"do"."""
    starts = set()
    heads = heads_of(tokens)
    for i in range(len(tokens)):
        if i == 0:
            starts.add(0)
            continue
        p = tokens[i - 1]
        if p.text in (";", "{", "}") or p.text in ("else", "do") or (i - 1) in heads:
            starts.add(i)
    return starts


def end_of_statement(tokens, i):
    """The index of the ";" ending the statement that starts at i, on the same
    line and outside brackets; None if there is none or a brace comes first."""
    depth = 0
    for j in range(i, len(tokens)):
        u = tokens[j]
        if u.line != tokens[i].line:
            return None
        if u.text in ("(", "["):
            depth += 1
        elif u.text in (")", "]"):
            depth -= 1
            if depth < 0:
                return None
        elif u.text in ("{", "}"):
            return None
        elif u.text == ";" and depth == 0:
            return j
    return None


def lvalue(tokens):
    """True for a plain place to store into: a name, optionally dereferenced,
    with members, subscripts and scopes."""
    k = 0
    while k < len(tokens) and tokens[k].text == "*":
        k += 1
    if k >= len(tokens) or tokens[k].kind != "name" or tokens[k].text in KEYWORDS - {"this"}:
        return False
    k += 1
    while k < len(tokens):
        t = tokens[k]
        if t.text in (".", "->", "::") and k + 1 < len(tokens) and tokens[k + 1].kind == "name":
            k += 2
        elif t.text == "[":
            depth = 0
            while k < len(tokens):
                if tokens[k].text == "[":
                    depth += 1
                elif tokens[k].text == "]":
                    depth -= 1
                    if depth == 0:
                        break
                k += 1
            k += 1
        else:
            return False
    return True


def call_expression(tokens):
    """True when the tokens are one call: a name chain, "(", ..., ")"."""
    if not tokens or tokens[-1].text != ")":
        return False
    k = 0
    if tokens[0].text == "::":
        k = 1
    if k >= len(tokens) or tokens[k].kind != "name" or tokens[k].text in KEYWORDS:
        return False
    k += 1
    while k < len(tokens) and tokens[k].text in (".", "->", "::") and k + 1 < len(tokens) and tokens[k + 1].kind == "name":
        k += 2
    if k >= len(tokens) or tokens[k].text != "(":
        return False
    depth = 0
    for j in range(k, len(tokens)):
        if tokens[j].text == "(":
            depth += 1
        elif tokens[j].text == ")":
            depth -= 1
            if depth == 0:
                return j == len(tokens) - 1
    return False


def text_of(line_text, first, last):
    return line_text[first.start:last.end]


def mutants_of(tokens, lines, wanted):
    """(line, kind, start column, end column, replacement) for every operator and
    place on the wanted lines."""
    templates = template_brackets(tokens)
    starts = statement_starts(tokens)
    heads = heads_of(tokens)
    out = []
    for i, t in enumerate(tokens):
        if t.line not in wanted or t.kind == "other":
            continue
        line = lines[t.line - 1]
        prev = tokens[i - 1] if i > 0 else None
        nxt = tokens[i + 1] if i + 1 < len(tokens) else None
        if t.text in FLIP and i not in templates:
            if not (t.text == ">" and prev is not None and prev.text == "operator"):
                out.append((t.line, "compare", t.start, t.end, FLIP[t.text]))
        elif t.text in ("&&", "||"):
            # "T&& x" and "auto&&" are references, not conjunctions.
            reference = t.text == "&&" and prev is not None and (
                prev.text in TYPE_WORDS or prev.text == ">" or
                (nxt is not None and nxt.text in (")", ",", "=", ">", "...")))
            if not reference:
                out.append((t.line, "logic", t.start, t.end, "||" if t.text == "&&" else "&&"))
        elif t.kind == "number" and re.match(r"^(0[xX][0-9a-fA-F]+|\d+)[uUlL]*$", t.text.replace("'", "")):
            plain = t.text.replace("'", "")
            digits = re.match(r"^(0[xX][0-9a-fA-F]+|\d+)", plain).group(1)
            suffix = plain[len(digits):]
            value = int(digits, 16) if digits[:2].lower() == "0x" else int(digits, 10)
            if digits.startswith("0") and len(digits) > 1 and not digits[:2].lower() == "0x":
                continue  # octal: left alone
            for delta in (1, -1):
                v = value + delta
                if v < 0:
                    text = "(-1)"  # a negative value is a wrapped one for unsigned suffixes
                    if suffix:
                        continue
                elif digits[:2].lower() == "0x":
                    text = "0x%X" % v
                else:
                    text = str(v)
                out.append((t.line, "constant", t.start, t.end, text + suffix))
        elif t.text in ("if", "while") and nxt is not None and nxt.text == "(" and not (
                prev is not None and prev.text == "}" and t.text == "while"):
            j = matching(tokens, i + 1)
            if j is not None and tokens[j].line == t.line and j > i + 2:
                inner = text_of(line, tokens[i + 2], tokens[j - 1])
                out.append((t.line, "negate", tokens[i + 2].start, tokens[j - 1].end, "!(" + inner + ")"))
        if i in starts:
            end = end_of_statement(tokens, i)
            if end is None or end == i:
                continue
            body = tokens[i:end]
            first = body[0]
            if first.text in ("return", "break"):
                # Not the last statement of a block (a function's own end
                # would only fall off it): an early return or a break.
                after = tokens[end + 1] if end + 1 < len(tokens) else None
                if first.text == "break" or (after is not None and after.text != "}") or (i - 1) in heads:
                    out.append((t.line, "return", first.start, tokens[end].end, ";"))
                continue
            if first.kind == "name" and first.text in KEYWORDS - {"this"} and first.text != "const":
                continue
            # The first assignment at the outermost level, if any.
            depth, at = 0, None
            for k, u in enumerate(body):
                if u.text in ("(", "["):
                    depth += 1
                elif u.text in (")", "]"):
                    depth -= 1
                elif depth == 0 and u.text in ASSIGN:
                    at = k
                    break
            if at is not None:
                left, right = body[:at], body[at + 1:]
                if lvalue(left):
                    out.append((t.line, "delete", first.start, tokens[end].end, ";"))
                    if body[at].text == "=" and call_expression(right):
                        call = text_of(line, right[0], right[-1])
                        out.append((t.line, "ignore", first.start, tokens[end].end, "(void)(" + call + ");"))
                elif body[at].text == "=" and call_expression(right) and len(left) >= 2 and \
                        left[-1].kind == "name" and "auto" not in [u.text for u in left]:
                    call = text_of(line, right[0], right[-1])
                    declared = text_of(line, left[0], left[-1])
                    out.append((t.line, "ignore", first.start, tokens[end].end,
                                declared + "{}; (void)(" + call + ");"))
            elif call_expression(body) or (body[0].text in ("++", "--") and lvalue(body[1:])) or \
                    (len(body) > 1 and body[-1].text in ("++", "--") and lvalue(body[:-1])) or \
                    (len(body) > 3 and body[0].text == "(" and body[1].text == "void" and body[2].text == ")"
                     and call_expression(body[3:])):
                out.append((t.line, "delete", first.start, tokens[end].end, ";"))
    return out


def unique_from(line, start, end):
    """The shortest text around line[start:end] that occurs once on the line,
    growing by whole words; (text, start of the text) or None."""
    lo, hi = start, end
    while True:
        text = line[lo:hi].strip()
        if text and line.count(text) == 1:
            return text, line.index(text)
        if lo == 0 and hi == len(line):
            return None
        # Grow to the next blank on each side.
        nlo = lo - 1
        while nlo > 0 and not line[nlo - 1].isspace():
            nlo -= 1
        nhi = hi + 1
        while nhi < len(line) and not line[nhi].isspace():
            nhi += 1
        lo, hi = max(nlo, 0), min(nhi, len(line))


# ---- Lists and tests -----------------------------------------------------------

def read_list(path):
    """The faults of a list in run.sh's format: dicts with at, line, pairs, tests, same."""
    faults = []
    f = None
    with open(path) as stream:
        for raw in stream:
            s = raw.strip()
            if not s or s.startswith("#"):
                continue
            word, _, rest = s.partition(" ")
            rest = rest.strip()
            if word == "at":
                name, _, line = rest.partition(":")
                f = {"at": name, "line": int(line or 0), "pairs": [], "tests": [], "same": "", "window": 20}
                faults.append(f)
            elif f is None:
                continue
            elif word == "from":
                f["pairs"].append([rest, ""])
            elif word == "to" and f["pairs"]:
                f["pairs"][-1][1] = rest
            elif word == "test":
                f["tests"].extend(rest.split())
            elif word == "equivalent":
                f["same"] = rest
            elif word == "within":
                f["window"] = int(rest)
    return faults


def argued(src, here):
    """{(file, line text, mutated line text): reason} of the argued list."""
    out = {}
    path = os.path.join(here, "equivalent.txt")
    if not os.path.exists(path):
        return out
    for f in read_list(path):
        if not f["same"] or len(f["pairs"]) != 1:
            continue
        name = os.path.join(src, f["at"])
        if not os.path.isfile(name):
            continue
        with open(name) as stream:
            lines = stream.read().split("\n")
        old, new = f["pairs"][0]
        for n in range(max(1, f["line"] - f["window"]), min(len(lines), f["line"] + f["window"]) + 1):
            text = lines[n - 1]
            if text.count(old) == 1:
                out[(f["at"], text.strip(), text.replace(old, new).strip())] = f["same"]
    return out


def tests_for(src, here, name):
    """The test programs the lists name first for a library file's faults (the
    one that fails on a fault first), most named first: run.sh runs them
    first, then the other cases that ran the faulty line, quickest first.
    (Only the first: some entries name every program of a folder after it.)"""
    named = Counter()
    for listed in sorted(os.listdir(here)):
        if listed.endswith(".txt"):
            for f in read_list(os.path.join(here, listed)):
                if f["at"] == name and f["tests"]:
                    named[f["tests"][0].split(":")[0]] += 1
    return [t for t, _ in sorted(named.items(), key=lambda kv: (-kv[1], kv[0]))]


def faults(args):
    here = os.path.dirname(os.path.abspath(__file__))
    src = args.src
    first, _, last = args.range.partition("..")
    if not first or not last:
        sys.exit("rules.py: a range is first..last")
    lines_of = changed_lines(src, first, last)
    same = argued(src, here)
    made = []
    for name in sorted(lines_of):
        with open(os.path.join(src, name)) as stream:
            text = stream.read()
        lines = text.split("\n")
        tests = tests_for(src, here, name)
        for line, kind, start, end, replacement in mutants_of(tokenize(text), lines, lines_of[name]):
            line_text = lines[line - 1]
            mutated = line_text[:start] + replacement + line_text[end:]
            found = unique_from(line_text, start, end)
            if found is None:
                continue
            old, at = found
            new = mutated[at:at + len(old) + len(mutated) - len(line_text)].strip()
            if new == old:
                continue
            made.append({"at": "%s:%d" % (name, line), "kind": kind, "from": old, "to": new,
                         "tests": tests, "same": same.get((name, line_text.strip(), mutated.strip()), "")})
    random.Random(args.seed).shuffle(made)
    out = sys.stdout
    out.write("# %d faults made by rule over %s (seed %d)\n" % (len(made), args.range, args.seed))
    for m in made:
        out.write("\n# %s\nat   %s\nwithin 0\nfrom %s\nto   %s\n" % (m["kind"], m["at"], m["from"], m["to"]))
        if m["tests"]:
            out.write("test %s\n" % " ".join(m["tests"]))
        if m["same"]:
            out.write("equivalent %s\n" % m["same"])


def sync(args):
    listed = git(args.src, "ls-files", "-z", "--cached", "--others", "--exclude-standard").split("\0")
    keep = set()
    for name in listed:
        if not name:
            continue
        source = os.path.join(args.src, name)
        if not os.path.isfile(source) or os.path.islink(source):
            continue
        keep.add(name)
        target = os.path.join(args.dest, name)
        with open(source, "rb") as stream:
            content = stream.read()
        if os.path.isfile(target):
            with open(target, "rb") as stream:
                if stream.read() == content:
                    continue
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as stream:
            stream.write(content)
        shutil.copymode(source, target)
    for root, dirs, files in os.walk(args.dest):
        dirs[:] = [d for d in dirs if d != ".git" and d != ".mutate"]
        for f in files:
            name = os.path.relpath(os.path.join(root, f), args.dest)
            if name not in keep:
                os.remove(os.path.join(root, f))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    f = sub.add_parser("faults")
    f.add_argument("--range", required=True)
    f.add_argument("--seed", type=int, default=1)
    f.add_argument("--src", default=os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
    f.set_defaults(run=faults)
    s = sub.add_parser("sync")
    s.add_argument("src")
    s.add_argument("dest")
    s.set_defaults(run=sync)
    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()
