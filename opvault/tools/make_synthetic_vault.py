#!/usr/bin/env python3
"""Writes a synthetic kernel vault: payload files plus the manifest the vault generator reads.

The repository does not ship real kernel binaries, so the default build uses a small vault
made here, and a full-shape one (41,028 entries with the real family layout, tiny payloads)
can be made for conformance and scale checks.

  make_synthetic_vault.py --shape small|full --out DIR

Manifest: one entry per line, "table<TAB>key<TAB>file" with the file relative to the
manifest's folder; lines keep table order. Everything is deterministic.
"""

import argparse
import json
import os
import random
import struct
import sys

# Family layout of the full vault: (family, entry count) in table order.
FULL_TXN_FAMILIES = [
    ("bmm", 2980), ("elwmul", 1861), ("flat", 4255), ("llm", 103), ("maskedsoftmax", 1154),
    ("mlkzoadd", 1083), ("mlkzoelwmul", 1), ("mlkzomatmulbias", 9363), ("mlkzomharope", 2241),
    ("mlkzormsnorm", 1773), ("mlkzosoftmax", 1), ("mlkzo", 70), ("paged", 474), ("sd", 5759),
    ("silu", 2012), ("vision", 9), ("vrexconv2d", 94),
]
FULL_ELF_FAMILIES = [
    ("addrmsnorm", 344), ("generalactivation", 7), ("headgate", 9), ("insertvcachepaged", 2),
    ("LinearAttention", 26), ("llm", 60), ("megakernel", 7), ("mha", 709), ("mlkzoadd", 9),
    ("mlkzogemmrmsnorm", 424), ("mlkzohcinject", 16), ("mlkzohcinjectnorm", 2),
    ("mlkzohcmix", 16), ("mlkzohcnorm", 16), ("mlkzohcupmix", 2), ("mlkzomatmulbias", 3991),
    ("mlkzople", 38), ("mlkzormsnorm", 541), ("mlkzo", 12), ("moe", 4), ("paged", 896),
    ("sd", 114), ("ssmlp", 521), ("vision", 29),
]

# Entry counts per suffix of the full vault.
FULL_TXN_SUFFIXES = {"": 16040, "_gm": 2416, "_ctrl": 6994, "_ctrl_meta": 6994, "_param": 743,
                     "_ddr_buffer_info": 23, "_weight_format_param": 23}
FULL_ELF_SUFFIXES = {"": 7173, "_gm": 546, "_ctrl_meta": 38, "_param": 38}

SMALL_TXN_FAMILIES = [("bmm", 9), ("elwmul", 3), ("vrexconv2d", 5)]
SMALL_TXN_SUFFIXES = {"": 7, "_gm": 1, "_ctrl": 2, "_ctrl_meta": 2, "_param": 1,
                      "_ddr_buffer_info": 2, "_weight_format_param": 2}
SMALL_ELF_FAMILIES = [("addrmsnorm", 6), ("paged", 2), ("vision", 2)]
SMALL_ELF_SUFFIXES = {"": 7, "_gm": 1, "_ctrl_meta": 1, "_param": 1}

FIRST_TXN_KEY = "bmm_bmm_v2_a16w16_12_1024_1024_2_1024_128"
PREEMPT_TXN_KEY = "bmm_preempt_bmm_v2_a16w16_12_1024_1024_2_1024_128"
LAST_TXN_BASE = "vrexconv2d_vrexconv2d_au16wu8outu16_3x3_s2_513x513x128_128"
FIRST_ELF_KEY = "addrmsnorm_addrmsnorm_qte4_p0_a16a16_1024_1536"
LAST_ELF_KEY = "vision_vropemha_p12_16_8192_72_8192"
TWO_CHUNK_KEYS = [  # (key, uncompressed size in the full vault)
    ("paged_mha_mlkzo_qte4_p1_a16bfw16bfacc16bf_24_8_8192_128_8192_96", 33875120),
    ("paged_mha_mlkzo_qte4_p1_a16bfw16bfacc16bf_24_8_8192_128_8192_96_norope", 33768080),
    ("paged_mha_mlkzo_qte4_p1_a16bfw16bfacc16bf_32_32_8192_96_8192", 54076256),
]
# The small vault keeps one large entry, big enough that its stream needs two chunks.
SMALL_TWO_CHUNK_SIZE = 6 * 1024 * 1024
# Incompressible bytes at the start of a large entry: its stream then exceeds one chunk.
LARGE_RANDOM_PREFIX = 4400000

PRECISIONS = ["a16w16", "a16a16", "a16bfw16bfacc16bf", "abfp16wbfp16acc16f", "a16fw4acc16f",
              "au16wu8outu16", "a8w8"]

# Group kinds: the entries one base key brings along, by suffix.
TXN_GROUPS = {"ctrl": ["", "_ctrl", "_ctrl_meta"], "param": ["", "_param"],
              "ddr": ["", "_ddr_buffer_info", "_weight_format_param"], "plain": [""], "gm": ["_gm"]}
ELF_GROUPS = {"meta": ["", "_ctrl_meta"], "param": ["", "_param"], "plain": [""], "gm": ["_gm"]}


def group_counts(suffixes, groups):
    """Number of groups of each kind so that the suffix totals come out exactly."""
    counts = {}
    bases = suffixes[""]
    if "ctrl" in groups:
        if suffixes["_ctrl"] != suffixes["_ctrl_meta"]:
            sys.exit("every _ctrl entry needs its _ctrl_meta sibling")
        counts["ctrl"] = suffixes["_ctrl"]
    else:
        counts["meta"] = suffixes["_ctrl_meta"]
    counts["param"] = suffixes["_param"]
    if "ddr" in groups:
        if suffixes["_ddr_buffer_info"] != suffixes["_weight_format_param"]:
            sys.exit("synthetic layout pairs _ddr_buffer_info with _weight_format_param")
        counts["ddr"] = suffixes["_ddr_buffer_info"]
    counts["gm"] = suffixes["_gm"]
    counts["plain"] = bases - sum(v for k, v in counts.items() if k != "gm")
    if counts["plain"] < 0:
        sys.exit("not enough base entries for the companions")
    return counts


def allocate(families, counts, groups, fixed):
    """Splits the group counts over the families so that every family gets exactly its size.

    `fixed` maps a family to the group kinds already placed there (the telling keys).
    Families are filled largest last, so the largest one absorbs rounding remainders.
    """
    remaining = dict(counts)
    for fam_kinds in fixed.values():
        for kind in fam_kinds:
            remaining[kind] -= 1
    sizes = {kind: len(groups[kind]) for kind in groups}
    room = {fam: n - sum(sizes[k] for k in fixed.get(fam, [])) for fam, n in families}
    multi = [k for k in groups if sizes[k] > 1]
    order = sorted(room, key=lambda f: room[f])
    result = {}
    for pos, fam in enumerate(order):
        c = room[fam]
        left = sum(room[f] for f in order[pos:])
        alloc = {}
        if pos == len(order) - 1:
            alloc = dict(remaining)
        else:
            used = 0
            for kind in multi:
                n = remaining[kind] * c // left if left else 0
                n = min(n, (c - used) // sizes[kind])
                alloc[kind] = n
                used += n * sizes[kind]
            singles = c - used
            pool = remaining["plain"] + remaining["gm"]
            for kind in multi:  # too few single entries left: take more groups instead
                while singles > pool and remaining[kind] > alloc[kind] and sizes[kind] <= singles:
                    alloc[kind] += 1
                    singles -= sizes[kind]
            alloc["gm"] = remaining["gm"] * singles // pool if pool else 0
            alloc["plain"] = singles - alloc["gm"]
        for kind, n in alloc.items():
            remaining[kind] -= n
            if remaining[kind] < 0 or n < 0:
                sys.exit(f"cannot lay out family {fam}")
        if sum(sizes[k] * n for k, n in alloc.items()) != c:
            sys.exit(f"cannot lay out family {fam}")
        result[fam] = alloc
    return result


class Writer:
    def __init__(self, out_dir):
        self.out_dir = out_dir
        self.lines = []
        self.index = {"txn": 0, "elf": 0}
        for table in ("txn", "elf"):
            os.makedirs(os.path.join(out_dir, table), exist_ok=True)

    def add(self, table, key, payload):
        if not 23 <= len(key) <= 97:
            sys.exit(f"synthetic key of bad length: {key}")
        rel = f"{table}/{self.index[table]:05d}.bin"
        self.index[table] += 1
        path = os.path.join(self.out_dir, rel)
        try:
            with open(path, "rb") as f:
                same = f.read() == payload
        except OSError:
            same = False
        if not same:  # keeps timestamps of unchanged payloads
            with open(path, "wb") as f:
                f.write(payload)
        self.lines.append(f"{table}\t{key}\t{rel}\n")

    def finish(self):
        path = os.path.join(self.out_dir, "manifest.tsv")
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            f.write("# table\tkey\tfile\n")
            f.writelines(self.lines)
        os.replace(tmp, path)


def txn_stream(rng, ops, total=None):
    """A transaction stream: 16-byte header (op count and total size last), then the ops."""
    body_len = (total - 16) if total is not None else 8 * ops
    header = bytes([0x00, 0x01, 0x04, 0x06, 0x08, 0x01, 0x00, 0x00])
    header += struct.pack("<II", ops, 16 + body_len)
    words = [0x0D000000 | (i * 0x40 + rng.randrange(4)) for i in range(body_len // 4 + 1)]
    body = struct.pack(f"<{len(words)}I", *words)[:body_len]
    return header + body


def elf_file(rng, size, random_prefix=0):
    """A 32-bit little-endian ELF executable for machine 269, OS/ABI 75, padded to size."""
    ident = b"\x7fELF" + bytes([1, 1, 1, 75, 0]) + bytes(7)
    header = ident + struct.pack("<HHIIIIIHHHHHH", 2, 269, 1, 0, 0, 0, 0, 52, 32, 0, 40, 0, 0)
    rest = size - len(header)
    noise = rng.randbytes(min(random_prefix, rest))
    pattern = bytes((i * 7) & 0xFF for i in range(256))
    filler = (pattern * (rest // 256 + 1))[: rest - len(noise)]
    return header + noise + filler


def companion(rng, suffix, base, n):
    if suffix == "_ctrl_meta":
        meta = {"kernel": base, "external_buffers": [
            {"id": i, "offset": 64 * i, "size": 4096 * (1 + (n + i) % 4)} for i in range(1 + n % 3)]}
        return (json.dumps(meta, indent=1) + "\n").encode()
    if suffix == "_ctrl":
        return struct.pack("<8I", 0xC0DE0000 | n, 8, 0, 0, 0, 0, 0, 0) + rng.randbytes(16 * (n % 8))
    return struct.pack("<II", n, 24 + n % 16) + rng.randbytes(16 + n % 16)


def group_keys(table, fam, n, kind, groups):
    prec = PRECISIONS[n % len(PRECISIONS)]
    mid = f"qte4_p{n % 4}_k{n}" if table == "elf" else f"k{n}"
    base = f"{fam}_{fam}_{mid}_{prec}_{64 * (1 + n % 8)}_{n}_1024"
    return base, [(base + s, s) for s in groups[kind]]


def emit_family(w, rng, table, fam, alloc, groups, first_entries, last_entries):
    def payload(suffix, base, n):
        if suffix in ("", "_gm"):
            return txn_stream(rng, 1 + n % 13) if table == "txn" else elf_file(rng, 64 + 4 * (n % 32))
        return companion(rng, suffix, base, n)

    for key, data in first_entries:
        w.add(table, key, data)
    n = 0
    kinds = [k for k in groups if alloc.get(k)]
    left = dict(alloc)
    while any(left[k] for k in kinds):  # round robin over the group kinds
        for kind in kinds:
            if left[kind]:
                left[kind] -= 1
                base, keys = group_keys(table, fam, n, kind, groups)
                for key, suffix in keys:
                    w.add(table, key, payload(suffix, base, n))
                n += 1
    for key, data in last_entries:
        w.add(table, key, data)


def build(shape, out_dir):
    rng = random.Random(20261231)
    full = shape == "full"
    w = Writer(out_dir)

    # Transaction table.
    fams = FULL_TXN_FAMILIES if full else SMALL_TXN_FAMILIES
    counts = group_counts(FULL_TXN_SUFFIXES if full else SMALL_TXN_SUFFIXES, TXN_GROUPS)
    fixed = {"bmm": ["plain", "ctrl"], "vrexconv2d": ["ddr"]}
    alloc = allocate(fams, counts, TXN_GROUPS, fixed)
    first = [(FIRST_TXN_KEY, txn_stream(rng, 468, total=32432)),
             (PREEMPT_TXN_KEY, txn_stream(rng, 12)),
             (PREEMPT_TXN_KEY + "_ctrl", companion(rng, "_ctrl", PREEMPT_TXN_KEY, 1)),
             (PREEMPT_TXN_KEY + "_ctrl_meta", companion(rng, "_ctrl_meta", PREEMPT_TXN_KEY, 1))]
    last = [(LAST_TXN_BASE, txn_stream(rng, 9)),
            (LAST_TXN_BASE + "_ddr_buffer_info", companion(rng, "_ddr_buffer_info", LAST_TXN_BASE, 2)),
            (LAST_TXN_BASE + "_weight_format_param",
             companion(rng, "_weight_format_param", LAST_TXN_BASE, 3))]
    for fam, _ in fams:
        emit_family(w, rng, "txn", fam, alloc[fam], TXN_GROUPS,
                    first if fam == "bmm" else [], last if fam == "vrexconv2d" else [])

    # ELF table.
    fams = FULL_ELF_FAMILIES if full else SMALL_ELF_FAMILIES
    counts = group_counts(FULL_ELF_SUFFIXES if full else SMALL_ELF_SUFFIXES, ELF_GROUPS)
    large = TWO_CHUNK_KEYS if full else [(TWO_CHUNK_KEYS[2][0], SMALL_TWO_CHUNK_SIZE)]
    fixed = {"addrmsnorm": ["plain"], "paged": ["plain"] * len(large), "vision": ["plain"]}
    alloc = allocate(fams, counts, ELF_GROUPS, fixed)
    for fam, _ in fams:
        first, last = [], []
        if fam == "addrmsnorm":
            first = [(FIRST_ELF_KEY, elf_file(rng, 429488))]
        if fam == "paged":
            first = [(key, elf_file(rng, size, LARGE_RANDOM_PREFIX)) for key, size in large]
        if fam == "vision":
            last = [(LAST_ELF_KEY, elf_file(rng, 64 + 4 * 29))]
        emit_family(w, rng, "elf", fam, alloc[fam], ELF_GROUPS, first, last)
    w.finish()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--shape", choices=["small", "full"], default="small")
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    build(args.shape, args.out)


if __name__ == "__main__":
    main()
