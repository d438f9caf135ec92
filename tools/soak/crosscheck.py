#!/usr/bin/python3
"""The soak's second checker: the ledgers of a soak home against its tables, memos and
tags as readers that share no code with the server see them.

    crosscheck.py HOME CLIENTS [transfers]

With "transfers" the home is a transfer soak's: the transfer ledgers (tledger.K) against
acct and hist (the balances sum to what the accounts opened with; every acknowledged
transfer is in hist exactly once, no refused one, an unknown one at most once; every
balance is its opening plus the transfers hist holds) and their tags K and ID.

Records and memos are read with python3-dbf (record numbers and deletion marks) and,
when installed, with python3-dbfread as a second opinion; every tag is listed with Perl
XBase's index_dump and compared with a sort of the records made here. The server must be
stopped. Prints one line per finding and a summary; exit status 0 when everything agrees,
1 on findings, 2 when the home cannot be read, 3 when python3-dbf is not installed (the
caller reports the check as skipped).
"""
import os
import subprocess
import sys

try:
    import dbf
except ImportError:
    print("cross-check skipped: python3-dbf is not installed")
    sys.exit(3)
try:
    import dbfread
except ImportError:
    dbfread = None

INDEX_DUMP = "/usr/bin/index_dump"
MAX_SHOWN = 200


class Findings:
    def __init__(self):
        self.count = 0

    def add(self, line):
        if self.count < MAX_SHOWN:
            print(line)
        self.count += 1


def read_ledgers(home, clients, found):
    """committed: id -> dict; absent: set of ids; counters: row -> [least, most]."""
    committed, absent, counters = {}, set(), {}
    for k in range(clients):
        path = os.path.join(home, "ledger.%d" % k)
        try:
            with open(path) as f:
                lines = f.read().split("\n")
        except OSError:
            found.add("client %d left no ledger" % k)
            continue
        for line in lines:
            w = line.split()
            if not w:
                continue
            if w[0] == "I" and len(w) == 8:
                committed[w[1]] = {"recno": int(w[2]), "val": int(w[3]), "deleted": w[4] == "1",
                                   "memo_length": int(w[5]), "memo_byte": w[6], "certain": w[7] == "1",
                                   "client": k}
            elif w[0] == "N" and len(w) == 2:
                absent.add(w[1])
            elif w[0] == "C" and len(w) == 4:
                c = counters.setdefault(int(w[1]), [0, 0])
                c[0] += int(w[2])
                c[1] += int(w[3])
            else:
                found.add("client %d: unreadable ledger line %r" % (k, line))
                break
    return committed, absent, counters


def text(value):
    if value is None:
        return ""
    if isinstance(value, bytes):
        value = value.decode("latin-1")
    return str(value).strip(" ")


def number(value):
    if value is None:
        return 0
    if isinstance(value, (bytes, str)):
        s = text(value)
        return float(s) if s else 0
    return value


def read_table(path, fields):
    """Every record with python3-dbf: a list of (recno, deleted, {field: value})."""
    rows = []
    t = dbf.Table(path)
    t.open(dbf.READ_ONLY)
    try:
        for rec in t:
            values = {name: rec[name.lower()] for name in fields}
            rows.append((dbf.recno(rec) + 1, dbf.is_deleted(rec), values))
    finally:
        t.close()
    return rows


def second_opinion(path, rows, found, what):
    """dbfread's view of the same table must agree record for record (dbfread lists the
    records without deletion mark, then the deleted ones, each in file order)."""
    if dbfread is None:
        return False
    t = dbfread.DBF(path, load=True, char_decode_errors="replace")
    names = sorted(rows[0][2].keys()) if rows else []

    def norm(value):
        return number(value) if isinstance(value, (int, float)) else text(value)

    def values(records):
        return [[(k, norm(r[k])) for k in names] for r in records]

    for name, mine, theirs in (("records", values(r[2] for r in rows if not r[1]), values(t.records)),
                               ("deleted records", values(r[2] for r in rows if r[1]), values(t.deleted))):
        if len(mine) != len(theirs):
            found.add("%s: python3-dbf reads %d %s, dbfread %d" % (what, len(mine), name, len(theirs)))
            continue
        for i, (x, y) in enumerate(zip(mine, theirs)):
            if x != y:
                found.add("%s: %s %d differ between python3-dbf (%r) and dbfread (%r)" % (what, name, i + 1, x, y))
                break
    return True


def index_dump(cdx, tag, kind):
    """(key text, recno) in the order index_dump lists the tag, or None when it failed."""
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


def expected_order(rows, key_of, unique):
    order = sorted(rows, key=lambda r: (key_of(r), r[0]))
    if unique:
        first, last = [], object()
        for r in order:
            if key_of(r) != last:
                first.append(r)
                last = key_of(r)
        order = first
    return order


def check_tags(data, cases, found):
    """cases: (cdx file, tag, index_dump type, rows, key of a row, unique)."""
    if not os.access(INDEX_DUMP, os.X_OK):
        print("tags not cross-checked: index_dump (Perl XBase) is not installed")
        return 0
    for cdx, tag, kind, rows, key_of, unique in cases:
        listed, error = index_dump(os.path.join(data, cdx), tag, kind)
        if listed is None:
            found.add("tag %s: index_dump cannot list it: %s" % (tag, error))
            continue
        want = expected_order(rows, key_of, unique)
        got = [recno for _, recno in listed]
        if got != [r[0] for r in want]:
            at = 0
            while at < len(got) and at < len(want) and got[at] == want[at][0]:
                at += 1
            found.add("tag %s: index_dump lists %d keys, a sort of the records gives %d; they differ from position %d"
                      % (tag, len(got), len(want), at + 1))
            continue
        for (key, recno), r in zip(listed, want):
            k = key.strip(" ")
            same = k == key_of(r) if kind == "char" else abs(float(k) - key_of(r)) < 1e-9
            if not same:
                found.add("tag %s: record %d is listed under key %r, its field holds %r" % (tag, recno, k, key_of(r)))
                break
    return len(cases)


ACCOUNTS = 8
OPENING = 1000000


def read_transfer_ledgers(home, clients, found):
    """id -> {src, dst, amount, outcome ('A' acknowledged, 'R' refused, 'U' unknown), client}."""
    ledger = {}
    for k in range(clients):
        path = os.path.join(home, "tledger.%d" % k)
        try:
            with open(path) as f:
                lines = f.read().split("\n")
        except OSError:
            found.add("client %d left no transfer ledger" % k)
            continue
        for line in lines:
            w = line.split()
            if not w:
                continue
            if len(w) != 6 or w[0] != "T" or w[5] not in ("A", "R", "U"):
                found.add("client %d: unreadable transfer ledger line %r" % (k, line))
                break
            if w[1] in ledger:
                found.add("transfer %s is in the ledgers twice" % w[1])
            ledger[w[1]] = {"src": int(w[2]), "dst": int(w[3]), "amount": int(w[4]), "outcome": w[5], "client": k}
    return ledger


def check_transfers(home, clients):
    data = os.path.join(home, "data")
    found = Findings()
    ledger = read_transfer_ledgers(home, clients, found)
    try:
        acct = read_table(os.path.join(data, "acct.dbf"), ["K", "BAL"])
        hist = read_table(os.path.join(data, "hist.dbf"), ["ID", "SRC", "DST", "AMT"])
    except Exception as e:  # a reader that cannot read the files is a finding of its own
        print("cross-check: python3-dbf cannot read the tables: %s" % e)
        return 1
    second = second_opinion(os.path.join(data, "acct.dbf"), acct, found, "acct")
    second_opinion(os.path.join(data, "hist.dbf"), hist, found, "hist")

    expected = [OPENING] * ACCOUNTS
    stored = {}
    for recno, deleted, values in hist:
        ident = text(values["ID"])
        row = "hist record %d (%s)" % (recno, ident)
        if deleted:
            found.add(row + " is marked deleted")
        stored[ident] = stored.get(ident, 0) + 1
        if stored[ident] > 1:
            continue
        t = ledger.get(ident)
        if t is None:
            found.add(row + " is no transfer of any client")
            continue
        if t["outcome"] == "R":
            found.add(row + " was refused or aborted, yet it is stored")
        got = (number(values["SRC"]), number(values["DST"]), number(values["AMT"]))
        if got != (t["src"], t["dst"], t["amount"]):
            found.add("%s: %r, the ledger says %r" % (row, got, (t["src"], t["dst"], t["amount"])))
        if 1 <= t["src"] <= ACCOUNTS and 1 <= t["dst"] <= ACCOUNTS:
            expected[t["src"] - 1] -= t["amount"]
            expected[t["dst"] - 1] += t["amount"]
    counts = {"A": 0, "R": 0, "U": 0}
    for ident, t in sorted(ledger.items()):
        counts[t["outcome"]] += 1
        copies = stored.get(ident, 0)
        if copies > 1:
            found.add("transfer %s is in hist %d times" % (ident, copies))
        if t["outcome"] == "A" and copies == 0:
            found.add("acknowledged transfer %s of client %d is not in hist" % (ident, t["client"]))
    if len(acct) != ACCOUNTS:
        found.add("acct has %d accounts, not %d" % (len(acct), ACCOUNTS))
    total = 0
    for recno, deleted, values in acct:
        balance = number(values["BAL"])
        total += balance
        if recno <= ACCOUNTS and balance != expected[recno - 1]:
            found.add("account %d holds %d, the transfers in hist make it %d" % (recno, balance, expected[recno - 1]))
    if total != ACCOUNTS * OPENING:
        found.add("the balances sum to %d, not %d" % (total, ACCOUNTS * OPENING))

    tags = check_tags(data, [
        ("acct.cdx", "K", "num", acct, lambda r: number(r[2]["K"]), False),
        ("hist.cdx", "ID", "char", hist, lambda r: text(r[2]["ID"]), False),
    ], found)
    print("cross-check (python3-dbf%s, %s): %d acknowledged transfers, %d refused, %d unknown, %d hist rows, "
          "%d accounts, %d tags: %d findings" % (", dbfread" if second else "", "index_dump" if tags else "no tag reader",
                                                counts["A"], counts["R"], counts["U"], len(hist), len(acct), tags,
                                                found.count))
    return 1 if found.count else 0


def main():
    if len(sys.argv) not in (3, 4) or (len(sys.argv) == 4 and sys.argv[3] != "transfers"):
        print("usage: crosscheck.py HOME CLIENTS [transfers]")
        return 2
    home, clients = sys.argv[1], int(sys.argv[2])
    if len(sys.argv) == 4:
        return check_transfers(home, clients)
    data = os.path.join(home, "data")
    found = Findings()
    committed, absent, counters = read_ledgers(home, clients, found)
    try:
        items = read_table(os.path.join(data, "items.dbf"), ["ID", "OWNER", "VAL", "NOTES"])
        ctr = read_table(os.path.join(data, "ctr.dbf"), ["K", "CNT"])
    except Exception as e:  # a reader that cannot read the files is a finding of its own
        print("cross-check: python3-dbf cannot read the tables: %s" % e)
        return 1
    second = second_opinion(os.path.join(data, "items.dbf"), items, found, "items")
    second_opinion(os.path.join(data, "ctr.dbf"), ctr, found, "ctr")

    where = {}
    for r in items:
        where.setdefault(text(r[2]["ID"]), []).append(r)
    for ident, copies in sorted(where.items()):
        if len(copies) > 1:
            found.add("ID %s is stored %d times" % (ident, len(copies)))
        if ident not in committed:
            found.add("record %d: ID %s %s" % (copies[0][0], ident, "was aborted or refused, yet it is stored"
                                               if ident in absent else "that no client committed"))
    checked = memos = 0
    for ident, it in sorted(committed.items()):
        copies = where.get(ident, [])
        if not it["certain"]:
            if len(copies) > 1:
                found.add("ID %s (outcome unknown) is stored %d times" % (ident, len(copies)))
            continue
        if not copies:
            found.add("committed ID %s of client %d is missing" % (ident, it["client"]))
            continue
        recno, deleted, values = copies[0]
        checked += 1
        if it["recno"] != 0 and it["recno"] != recno:
            found.add("ID %s is record %d, committed as %d" % (ident, recno, it["recno"]))
        if number(values["VAL"]) != it["val"]:
            found.add("ID %s: VAL %s, committed %d" % (ident, values["VAL"], it["val"]))
        if deleted != it["deleted"]:
            found.add("ID %s: deleted %s, committed %s" % (ident, deleted, it["deleted"]))
        memo = text(values["NOTES"]) if it["memo_length"] == 0 else values["NOTES"]
        if isinstance(memo, bytes):
            memo = memo.decode("latin-1")
        memo = memo or ""
        if memo != it["memo_byte"] * it["memo_length"]:
            found.add("ID %s: memo of %d bytes differs from the %d committed" % (ident, len(memo), it["memo_length"]))
        elif it["memo_length"] > 0:
            memos += 1
    for ident in sorted(absent):
        if ident not in committed and ident in where:
            found.add("aborted or refused ID %s is stored" % ident)

    by_row = {r[0]: r for r in ctr}
    for row, (least, most) in sorted(counters.items()):
        if row not in by_row:
            found.add("counter row %d is missing" % row)
            continue
        cnt = number(by_row[row][2]["CNT"])
        if cnt < least or cnt > most:
            found.add("counter %d is %d, the ledgers say %d..%d" % (row, cnt, least, most))

    tags = check_tags(data, [
        ("items.cdx", "ID", "char", items, lambda r: text(r[2]["ID"]), True),
        ("items.cdx", "OWNER", "num", items, lambda r: number(r[2]["OWNER"]), False),
        ("items.cdx", "VAL", "num", items, lambda r: number(r[2]["VAL"]), False),
        ("ctr.cdx", "K", "num", ctr, lambda r: number(r[2]["K"]), False),
    ], found)
    print("cross-check (python3-dbf%s, %s): %d committed items (%d memos), %d records, %d counters, %d tags: "
          "%d findings" % (", dbfread" if second else "", "index_dump" if tags else "no tag reader", checked, memos,
                           len(items), len(counters), tags, found.count))
    return 1 if found.count else 0


if __name__ == "__main__":
    sys.exit(main())
