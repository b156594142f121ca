#!/usr/bin/env python3
"""Builds the vault's tables from a folder of kernel binaries.

  make_vault.py --manifest DIR/manifest.tsv --out-dir OUT [--shards N] [--jobs N] [--depfile F]

The manifest lists one entry per line, "table<TAB>key<TAB>file" (table "txn" or "elf", the
file relative to the manifest's folder), in table order; blank lines and lines starting
with "#" are skipped. Every key is checked, every binary is compressed with zlib and
inflated again to prove the stream gives back exactly the input. Output:

  vault_pack.bin          all compressed streams, back to back
  vault_data.S            brings vault_pack.bin into the library with .incbin
  vault_tables.cpp        key arrays, accessor arrays and counts of both tables
  vault_entries_NN.cpp    the accessors, NN = 00 .. shards-1

Any problem stops the build with "file:line: message" on stderr and exit status 1.
"""

import argparse
import concurrent.futures
import os
import re
import sys
import zlib

CHUNK_SIZE = 4194304  # longer streams are stored as two chunks, the first exactly this long
MAX_U32 = 0xFFFFFFFF
MAX_PACK = 0x7FF00000  # the library's data must stay reachable by 32-bit relative addressing
KEY_CHARS = re.compile(r"[0-9A-Za-z_]+")
FAMILY_TOKEN = re.compile(r"[A-Za-z][A-Za-z0-9]*")
SHAPE_TOKEN = re.compile(r"[0-9]+(x[0-9]+)*")
TABLES = ("txn", "elf")
# Companion suffixes whose key without the suffix must itself be an entry of the table.
# Longer suffixes first: "_weight_format_param" is not a "_param" companion.
SUFFIXES = ["_weight_format_param", "_ddr_buffer_info", "_ctrl_meta", "_param", "_ctrl", "_gm"]
NEEDS_BASE = {"_ctrl", "_ctrl_meta", "_param"}


class VaultError(Exception):
    pass


def suffix_of(key):
    for s in SUFFIXES:
        if key.endswith(s) and len(key) > len(s):
            return s
    return ""


def key_problem(key):
    """Why a key breaks the key grammar, or None."""
    if not KEY_CHARS.fullmatch(key):
        return "key may hold only 0-9, A-Z, a-z and '_'"
    if not 23 <= len(key) <= 97:
        return f"key is {len(key)} characters long, not 23 to 97"
    tokens = key.split("_")
    if any(t == "" for t in tokens):
        return "key has an empty token"
    if not FAMILY_TOKEN.fullmatch(tokens[0]):
        return f"family token '{tokens[0]}' must be a letter followed by letters or digits"
    if len(tokens) < 3 or tokens[1].isdigit():
        return "key needs a kernel name after the family"
    if not any(SHAPE_TOKEN.fullmatch(t) for t in tokens[2:]):
        return "key has no shape number"
    return None


def read_manifest(path):
    base_dir = os.path.dirname(os.path.abspath(path))
    entries = {t: [] for t in TABLES}
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except (OSError, UnicodeDecodeError) as e:
        raise VaultError(f"{path}: cannot read manifest: {e}")
    for number, line in enumerate(lines, 1):
        if not line.strip() or line.startswith("#"):
            continue
        where = f"{path}:{number}"
        fields = line.split("\t")
        if len(fields) != 3:
            raise VaultError(f"{where}: expected 'table<TAB>key<TAB>file'")
        table, key, rel = fields
        if table not in TABLES:
            raise VaultError(f"{where}: unknown table '{table}' (expected txn or elf)")
        problem = key_problem(key)
        if problem:
            raise VaultError(f"{where}: {problem}: {key!r}")
        if os.path.isabs(rel):
            raise VaultError(f"{where}: file must be relative to the manifest's folder: {rel}")
        entries[table].append((key, os.path.join(base_dir, rel), where))
    return entries


def check_tables(entries):
    owner = {}
    for table in TABLES:
        for key, _, where in entries[table]:
            if key in owner:
                other_table, other_where = owner[key]
                scope = "twice in table " + table if other_table == table else "in both tables"
                raise VaultError(f"{where}: key {key} occurs {scope} (first at {other_where})")
            owner[key] = (table, where)
    for table in TABLES:
        keys = {key for key, _, _ in entries[table]}
        families_done = set()
        current = None
        for key, _, where in entries[table]:
            family = key.split("_", 1)[0]
            if family != current:
                if family in families_done:
                    raise VaultError(f"{where}: family '{family}' does not stand together in table {table}")
                families_done.add(family)
                current = family
            suffix = suffix_of(key)
            if suffix in NEEDS_BASE:
                base = key[: -len(suffix)]
                if base not in keys:
                    raise VaultError(f"{where}: companion {key} has no entry {base} in table {table}")
            if suffix == "_ctrl" and key + "_meta" not in keys:
                raise VaultError(f"{where}: {key} has no sibling {key}_meta in table {table}")


PARALLEL_FROM = 256 * 1024


def file_size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0  # reported when the file is read


def compress_entry(item):
    key, path, where = item
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise VaultError(f"{where}: cannot read {path}: {e.strerror}")
    if len(data) > MAX_U32:
        raise VaultError(f"{where}: {path} is larger than 4 GiB")
    stream = zlib.compress(data, 6)
    if stream[:2] != b"\x78\x9c":
        raise VaultError(f"{where}: unexpected zlib header for {key}")
    if len(stream) > MAX_U32:
        raise VaultError(f"{where}: compressed {key} is larger than 4 GiB")
    try:
        same = zlib.decompress(stream, bufsize=max(len(data), 1)) == data
    except zlib.error:
        same = False
    if not same:
        raise VaultError(f"{where}: the stream of {key} does not inflate back to its file")
    return len(data), stream


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


HEADER = "// Generated by opvault/generator/make_vault.py from {manifest}; do not edit.\n"


def accessor_name(table, index):
    return f"{table[0]}{index}"


def generate(manifest, out_dir, shards, jobs, depfile):
    entries = read_manifest(manifest)
    check_tables(entries)
    os.makedirs(out_dir, exist_ok=True)

    pack_path = os.path.join(out_dir, "vault_pack.bin")
    records = []  # (table, index, size, [(offset, length), ...])
    offset = 0
    tmp_pack = pack_path + ".tmp"
    with open(tmp_pack, "wb") as pack, concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for table in TABLES:
            items = entries[table]
            # Large files are compressed on worker threads (zlib releases the interpreter
            # lock while it works); small ones inline, where handing them over would cost
            # more than the work. Batches keep memory bounded.
            for start in range(0, len(items), 256):
                batch = items[start:start + 256]
                jobs_of = {j: pool.submit(compress_entry, item) for j, item in enumerate(batch)
                           if file_size(item[1]) >= PARALLEL_FROM}
                results = (jobs_of[j].result() if j in jobs_of else compress_entry(item)
                           for j, item in enumerate(batch))
                for i, (size, stream) in enumerate(results, start):
                    if len(stream) > CHUNK_SIZE:
                        chunks = [(offset, CHUNK_SIZE), (offset + CHUNK_SIZE, len(stream) - CHUNK_SIZE)]
                    else:
                        chunks = [(offset, len(stream))]
                    pack.write(stream)
                    offset += len(stream)
                    if offset > MAX_PACK:
                        raise VaultError(f"{manifest}: compressed data exceeds {MAX_PACK} bytes")
                    records.append((table, i, size, chunks))
    os.replace(tmp_pack, pack_path)

    src_manifest = os.path.abspath(manifest)
    header = HEADER.format(manifest=os.path.basename(src_manifest))
    incbin = pack_path.replace("\\", "\\\\").replace('"', '\\"')
    write_if_changed(os.path.join(out_dir, "vault_data.S"), f"""/* Generated by opvault/generator/make_vault.py; do not edit. */
        .section .rodata.opvault_pack,"a",@progbits
        .globl opvault_pack
        .hidden opvault_pack
        .type opvault_pack, @object
        .balign 16
opvault_pack:
        .incbin "{incbin}"
        .size opvault_pack, . - opvault_pack
        .byte 0
        .section .note.GNU-stack,"",@progbits
""")

    per_shard = -(-len(records) // shards) if records else 0
    for shard in range(shards):
        mine = records[shard * per_shard:(shard + 1) * per_shard]
        lines = [header, '#include "entry_support.h"\n\nnamespace opvault::generated {\n']
        if mine:
            lines.append("namespace {\n\nconstinit const EntryData data[] = {\n")
            for _, _, size, chunks in mine:
                offsets = [p[0] for p in chunks] + [0] * (2 - len(chunks))
                lengths = [p[1] for p in chunks] + [0] * (2 - len(chunks))
                lines.append(f"    {{{size}u, {len(chunks)}u, {{{offsets[0]}u, {offsets[1]}u}}, "
                             f"{{{lengths[0]}u, {lengths[1]}u}}}},\n")
            lines.append(f"}};\n\nconstinit EntrySlot slots[{len(mine)}];\n\n}}  // namespace\n\n")
            for j, (table, i, _, _) in enumerate(mine):
                lines.append(f"OPVAULT_ACCESSOR({accessor_name(table, i)}, {j})\n")
        lines.append("\n}  // namespace opvault::generated\n")
        write_if_changed(os.path.join(out_dir, f"vault_entries_{shard:02d}.cpp"), "".join(lines))

    out = [header, '#include "tables.h"\n\nnamespace opvault::generated {\n']
    for table, i, _, _ in records:
        out.append(f"const std::string& {accessor_name(table, i)}();\n")
    out.append("}  // namespace opvault::generated\n\nnamespace opvault {\nnamespace {\n\n")
    for table in TABLES:
        keys = entries[table]
        out.append(f"constinit const char* const {table}_keys[] = {{\n")
        out.extend(f'    "{key}",\n' for key, _, _ in keys)
        out.append("    nullptr};\n\n")
        out.append(f"constinit const EntryFn {table}_accessors[] = {{\n")
        out.extend(f"    &generated::{accessor_name(table, i)},\n" for i in range(len(keys)))
        out.append("    nullptr};\n\n")
    out.append("}  // namespace\n\n")
    for table in TABLES:
        out.append(f"constinit const TableData k{table.capitalize()}Table{{"
                   f"{len(entries[table])}, {table}_keys, {table}_accessors}};\n")
    out.append("\n}  // namespace opvault\n")
    write_if_changed(os.path.join(out_dir, "vault_tables.cpp"), "".join(out))

    if depfile:
        deps = [src_manifest] + [path for t in TABLES for _, path, _ in entries[t]]
        target = os.path.join(out_dir, "vault_tables.cpp")
        esc = lambda p: p.replace("\\", "\\\\").replace(" ", "\\ ").replace("#", "\\#").replace("$", "$$")
        write_if_changed(depfile, esc(target) + ": \\\n" + " \\\n".join("  " + esc(d) for d in deps) + "\n")


def main():
    ap = argparse.ArgumentParser(description="Builds the vault's tables from kernel binaries.")
    ap.add_argument("--manifest", required=True)
    ap.add_argument("--out-dir", required=True)
    ap.add_argument("--shards", type=int, default=16)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--depfile")
    args = ap.parse_args()
    if args.shards < 1 or args.jobs < 1:
        ap.error("--shards and --jobs must be at least 1")
    try:
        generate(args.manifest, args.out_dir, args.shards, args.jobs, args.depfile)
    except VaultError as e:
        print(f"opvault generator: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
