#!/usr/bin/env python3
"""The headless app's link order (desktop/src/app/headless_idle.order) against
the brelvane-headless it was linked into: fails when fewer than 90 % of the
names it lists are symbols of the program, which is when ordinary edits have
moved the functions of the start and idle loop away from the names of the
list (the linker passes over missing names in silence).

Arguments: NM PROGRAM ORDER [REASON]. With a REASON, the program is linked
without the list in this build: the test says why and is skipped."""
import subprocess
import sys

SKIPPED = 77
LEAST_SHARE = 0.9


def main(nm, program, order, reason=""):
    if reason:
        print(f"skipped: {reason}")
        return SKIPPED
    with open(order, encoding="utf-8") as lines:
        listed = {line.strip() for line in lines if line.strip() and not line.startswith("#")}
    if not listed:
        print(f"{order} lists no function; write it with scripts/make-headless-order")
        return 1
    symbols = subprocess.run([nm, "--defined-only", program], check=True, capture_output=True, text=True).stdout
    defined = {fields[-1] for fields in (line.split() for line in symbols.splitlines()) if len(fields) >= 3}
    found = listed & defined
    share = len(found) / len(listed)
    print(f"{len(found)} of the {len(listed)} names of {order} are symbols of {program} ({share:.0%})")
    if share >= LEAST_SHARE:
        return 0
    print(f"the list is stale (fewer than {LEAST_SHARE:.0%}): write it again with scripts/make-headless-order "
          f"(BRELVANE_BUILD_DIR names this build) and link brelvane-headless again; missing, for example:")
    for name in sorted(listed - defined)[:10]:
        print(f"  {name}")
    return 1


if __name__ == "__main__":
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
