# Applies one fault of a list to a source file and prints the result; exit
# status 2, and the reason on stderr, when a "from" text is not on exactly
# one line within `w` lines of where it is looked for (the fault is stale).
#
#   awk -v fromfile=F.from -v tofile=F.to -v hint=LINE -v w=WINDOW -v name=FILE -f apply.awk FILE
#
# fromfile and tofile hold the fault's texts, one a line, pair by pair; each
# pair is looked for near the line where the one before it was found (the
# first near `hint`). Texts are matched as they are, not as patterns.
BEGIN {
  while ((getline t < fromfile) > 0) from[++pairs] = t
  i = 0
  while ((getline t < tofile) > 0) to[++i] = t
}
{ line[NR] = $0 }
END {
  at = hint
  for (p = 1; p <= pairs; p++) {
    found = 0
    lo = at - w; if (lo < 1) lo = 1
    hi = at + w; if (hi > NR) hi = NR
    for (l = lo; l <= hi; l++) {
      s = line[l]; off = 0
      while ((k = index(s, from[p])) > 0) {
        found++; fl = l; fo = off + k
        off += k + length(from[p]) - 1; s = substr(s, k + length(from[p]))
      }
    }
    if (found != 1) {
      printf "\"%s\" found %d times within %d lines of %s:%d\n", from[p], found, w, name, at > "/dev/stderr"
      exit 2
    }
    line[fl] = substr(line[fl], 1, fo - 1) to[p] substr(line[fl], fo + length(from[p]))
    at = fl
  }
  for (l = 1; l <= NR; l++) print line[l]
}
