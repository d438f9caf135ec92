#!/usr/bin/python3
"""Checks a table of the kill tests with readers that share no code with the engine.

check_killed_table.py DBF CDX N TAGS

The table was made by the test: ID N(8) = 1..N, NAME C(20), CITY C(12), VAL N(10,2) and
NOTES M ("memo of <ID>"); every record whose ID is a multiple of 7 is marked deleted.
TAGS lists the tags the engine finds in the index as NAME=EXPRESSION pairs joined by '|'
(empty when the engine could not open the index).

The data file is read byte by byte here and must hold either every record (before a pack)
or the kept ones in their order (after it); dbfread reads every kept record's memo. When
the header marks the production index, every tag must carry the expression its name stands
for, and Perl XBase's index_dump must list exactly the records in the order a sort of the
records made here gives, each under the key its fields give. Prints one line per finding;
exit status 0 when all agrees, 1 on findings.
"""
import struct
import subprocess
import sys

import dbfread

INDEX_DUMP = "/usr/bin/index_dump"

# Tag name -> (expression, index_dump type, key of a record).
TAGS = {
    "ID": ("ID", "num", lambda r: float(r["ID"])),
    "NAME": ("NAME", "char", lambda r: r["NAME"]),
    "CITYNAME": ("CITY+NAME", "char", lambda r: r["CITY"] + r["NAME"]),
    "VAL": ("VAL", "num", lambda r: float(r["VAL"])),
    "NAMEID": ("NAME+STR(ID,8)", "char", lambda r: r["NAME"] + "%8d" % int(r["ID"])),
    "CITY": ("CITY", "char", lambda r: r["CITY"]),
}


def read_records(path):
    """(marked, [record dict with recno and deleted]) straight from the file's bytes."""
    with open(path, "rb") as f:
        data = f.read()
    count, header_length, record_length = struct.unpack_from("<IHH", data, 4)
    fields = []
    at, offset = 32, 1
    while data[at] != 0x0D:
        name = data[at:at + 11].split(b"\0")[0].decode("ascii")
        length = data[at + 16]
        fields.append((name, offset, length))
        offset += length
        at += 32
    if len(data) < header_length + count * record_length:
        raise ValueError("the file holds fewer records than its header counts")
    records = []
    for n in range(count):
        raw = data[header_length + n * record_length:header_length + (n + 1) * record_length]
        r = {"recno": n + 1, "deleted": raw[0:1] == b"*"}
        for name, off, length in fields:
            r[name] = raw[off:off + length].decode("latin-1")
        records.append(r)
    return (data[28] & 1) != 0, records


def index_dump(cdx, tag, kind):
    p = subprocess.run([INDEX_DUMP, "--type=" + kind, cdx, tag], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT)
    out = p.stdout.decode("latin-1")
    entries = []
    for line in out.split("\n"):
        if not line:
            continue
        key, sep, recno = line.rpartition(" ")
        if not sep or not recno.isdigit():
            return None, out.strip()[:200]
        entries.append((key, int(recno)))
    return entries, None


def main():
    dbf_path, cdx_path, total, tag_text = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    findings = []
    marked, records = read_records(dbf_path)
    ids = [int(r["ID"]) for r in records]
    everything = list(range(1, total + 1))
    kept = [i for i in everything if i % 7 != 0]
    if ids == everything:
        for r in records:
            if r["deleted"] != (int(r["ID"]) % 7 == 0):
                findings.append("record %d: deletion mark %s" % (r["recno"], r["deleted"]))
    elif ids != kept:
        findings.append("the records are neither the table's nor the packed ones: %d records" % len(ids))
    elif any(r["deleted"] for r in records):
        findings.append("the packed table holds a deleted record")
    table = dbfread.DBF(dbf_path, char_decode_errors="replace")
    for row in table:
        if row["NOTES"] != "memo of %d" % int(row["ID"]):
            findings.append("record ID %d: memo %r" % (int(row["ID"]), row["NOTES"][:40]))
            break
    if marked:
        tags = [t.split("=", 1) for t in tag_text.split("|") if t]
        if not tags:
            findings.append("the header marks an index that cannot be opened")
        for name, expression in tags:
            if name not in TAGS:
                findings.append("unknown tag %s (%s)" % (name, expression))
                continue
            want_expression, kind, key_of = TAGS[name]
            if expression != want_expression:
                findings.append("tag %s carries the expression %r, not %r" % (name, expression, want_expression))
                continue
            listed, error = index_dump(cdx_path, name, kind)
            if listed is None:
                findings.append("tag %s: index_dump cannot list it: %s" % (name, error))
                continue
            want = sorted(records, key=lambda r: (key_of(r), r["recno"]))
            got = [recno for _, recno in listed]
            if got != [r["recno"] for r in want]:
                findings.append("tag %s: index_dump lists %d keys in another order than the %d records"
                                % (name, len(got), len(want)))
                continue
            for (key, recno), r in zip(listed, want):
                k = key.strip(" ")
                same = k == key_of(r).strip(" ") if kind == "char" else abs(float(k) - key_of(r)) < 1e-9
                if not same:
                    findings.append("tag %s: record %d listed under %r, its fields give %r" % (name, recno, k, key_of(r)))
                    break
    for f in findings:
        print(f)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
