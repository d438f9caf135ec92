// The soak's checker: the ledgers against the table files, read here byte by byte (not
// through the engine), and every tag walked with the engine against a sort made here.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "engine/cdx_index.h"
#include "engine/index_table.h"
#include "engine/record.h"
#include "engine/settings.h"
#include "engine/table.h"
#include "tools/soak/soak.h"
#include "util/byteorder.h"

namespace soak {
namespace {

// A .dbf read from its bytes: header count, header and record lengths, the records.
struct RawTable {
  // Each record's raw bytes, deletion flag at offset 0 included, in record-number order (record n
  // is element n-1).
  std::vector<std::string> records;
  // Stays false for a file under 32 bytes, a zero record length, or records that would run past
  // the end of the file.
  bool ok = false;
};

// A file that cannot be opened reads as an empty string, which every caller then treats as too
// short.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads the whole .dbf into memory and slices it into records. The header gives the record count
// (LE32 at byte 4), the header length (LE16 at byte 8) and the record length (LE16 at byte 10).
// For example, header 97, length 37 and count 3 put the records at 97, 134 and 171, so the file
// needs at least 208 bytes. Any bytes after the last record are ignored.
RawTable read_dbf(const std::string& path) {
  RawTable t;
  const std::string bytes = file_bytes(path);
  if (bytes.size() < 32) return t;
  const auto* h = reinterpret_cast<const unsigned char*>(bytes.data());
  const uint32_t count = get_le32(h + 4);
  const uint32_t header = get_le16(h + 8);
  const uint32_t length = get_le16(h + 10);
  // The 64-bit product keeps a large count times length from wrapping before it is compared with
  // the file size.
  if (length == 0 || header + (uint64_t)count * length > bytes.size()) return t;
  for (uint32_t i = 0; i < count; i++)
    t.records.push_back(bytes.substr(header + (size_t)i * length, length));
  t.ok = true;
  return t;
}

// Strips spaces only, not other whitespace; for example "  42 " gives "42", and an all-space field
// gives "".
std::string trimmed(const std::string& s) {
  const size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos) return "";
  const size_t b = s.find_last_not_of(' ');
  return s.substr(a, b - a + 1);
}

// The memo text a record's 10-character block number points at in the .fpt bytes.
bool memo_text(const std::string& fpt, const std::string& field, std::string* text) {
  text->clear();
  const std::string digits = trimmed(field);
  if (digits.empty() || digits == "0") return true;
  if (fpt.size() < 8) return false;
  const auto* h = reinterpret_cast<const unsigned char*>(fpt.data());
  const uint32_t block_size = get_be16(h + 6);
  const uint64_t at = std::strtoull(digits.c_str(), nullptr, 10) * block_size;
  if (block_size == 0 || at + 8 > fpt.size()) return false;
  const uint32_t length = get_be32(h + at + 4);
  if (at + 8 + length > fpt.size()) return false;
  *text = fpt.substr(at + 8, length);
  return true;
}

// One "I" ledger line, its fields in the order they are read. A recno of 0 is not compared with
// the stored record number, and a certain of 0 marks an outcome the client could not learn.
struct LedgerItem {
  int32_t recno, val, deleted, memo_length, certain;
  char memo_byte;
  int client;
};

// The engine's walk of a tag: record numbers in key order.
std::vector<int32_t> walk(Table* t, const char* tag, int32_t limit) {
  std::vector<int32_t> order;
  table_set_tag(t, table_find_tag(t, tag));
  for (int rc = table_top(t); rc == 0 && !table_at_end(t) && (int32_t)order.size() <= limit;
       rc = table_skip(t, 1))
    order.push_back(table_recno(t));
  return order;
}

// Record numbers sorted by the key `key_of` gives, equal keys in record order; with
// `unique` only the first record of each key.
template <class Key>
std::vector<int32_t> sorted(const std::vector<std::string>& records, Key key_of, bool unique) {
  // Record numbers are 1-based, hence the -1 when indexing records.
  std::vector<int32_t> order(records.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = (int32_t)i + 1;
  // A stable sort leaves equal keys in ascending record number, the tie order the comparison with
  // the engine's walk relies on.
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
    return key_of(records[(size_t)a - 1]) < key_of(records[(size_t)b - 1]);
  });
  // After the sort, equal keys are adjacent, so each run keeps only its lowest record number.
  if (unique) {
    std::vector<int32_t> first;
    for (int32_t r : order)
      if (first.empty() ||
          key_of(records[(size_t)first.back() - 1]) != key_of(records[(size_t)r - 1]))
        first.push_back(r);
    order = first;
  }
  return order;
}

}  // namespace

// Reads every client's ledger, then checks items.dbf and items.fpt byte by byte against the
// committed items, then ctr.dbf against the summed counter ranges, then walks the four tags. It
// returns the number of findings and puts at most 200 finding lines plus one summary line into the
// report.
int check_home(const Setup& setup, std::string* report) {
  int findings = 0;
  std::ostringstream out;
  // Every finding is counted, but only the first 200 are written out.
  auto finding = [&](const std::string& line) {
    if (findings < 200) out << line << '\n';
    findings++;
  };

  // The ledgers.
  std::map<std::string, LedgerItem> committed;
  std::set<std::string> absent;
  std::map<int32_t, std::pair<int64_t, int64_t>> counters;
  for (int k = 0; k < setup.clients; k++) {
    std::ifstream in(setup.home + "/ledger." + std::to_string(k));
    if (!in) {
      finding("client " + std::to_string(k) + " left no ledger");
      continue;
    }
    std::string kind;
    while (in >> kind) {
      if (kind == "I") {
        std::string id;
        LedgerItem it{};
        in >> id >> it.recno >> it.val >> it.deleted >> it.memo_length >> it.memo_byte >>
            it.certain;
        it.client = k;
        committed[id] = it;
      } else if (kind == "N") {
        std::string id;
        in >> id;
        absent.insert(id);
      } else if (kind == "C") {
        int32_t row;
        int64_t least, most;
        in >> row >> least >> most;
        // Each counter row's bounds are summed over clients; for example, client 0 saying 3..4 and
        // client 1 saying 5..5 allows 8..9.
        counters[row].first += least;
        counters[row].second += most;
      } else {
        finding("client " + std::to_string(k) + ": unreadable ledger line " + kind);
        break;
      }
    }
  }

  // The items, read from the file's bytes.
  const std::string data = setup.home + "/data/";
  const RawTable items = read_dbf(data + "items.dbf");
  const std::string fpt = file_bytes(data + "items.fpt");
  if (!items.ok) finding("items.dbf cannot be read");
  std::map<std::string, std::vector<int32_t>> where;
  for (size_t i = 0; i < items.records.size(); i++)
    where[trimmed(items.records[i].substr(1, 12))].push_back((int32_t)i + 1);
  for (const auto& [id, recnos] : where) {
    if (recnos.size() > 1)
      finding("ID " + id + " is stored " + std::to_string(recnos.size()) + " times");
    if (!committed.count(id))
      finding("record " + std::to_string(recnos[0]) + ": ID " + id +
              (absent.count(id) ? " was aborted or refused, yet it is stored"
                                : " that no client committed"));
  }
  int64_t checked = 0, memos = 0;
  for (const auto& [id, it] : committed) {
    auto w = where.find(id);
    const size_t copies = w == where.end() ? 0 : w->second.size();
    // For an uncertain outcome, storing the item or not are both accepted; only duplicates are
    // reported.
    if (!it.certain) {
      if (copies > 1)
        finding("ID " + id + " (outcome unknown) is stored " + std::to_string(copies) + " times");
      continue;
    }
    if (copies == 0) {
      finding("committed ID " + id + " of client " + std::to_string(it.client) + " is missing");
      continue;
    }
    // Only the first copy of the ID is compared field by field.
    const int32_t r = w->second[0];
    const std::string& rec = items.records[(size_t)r - 1];
    checked++;
    if (it.recno != 0 && it.recno != r)
      finding("ID " + id + " is record " + std::to_string(r) + ", committed as " +
              std::to_string(it.recno));
    // VAL is at bytes 17..26 (flag 1, ID 12, OWNER 4); atoi skips the leading padding.
    if (std::atoi(rec.substr(17, 10).c_str()) != it.val)
      finding("ID " + id + ": VAL " + trimmed(rec.substr(17, 10)) + ", committed " +
              std::to_string(it.val));
    if ((rec[0] == '*') != (it.deleted != 0))
      finding("ID " + id + ": deletion mark " + std::string(1, rec[0]) + ", committed " +
              std::to_string(it.deleted));
    std::string memo;
    // NOTES, the memo block number, is at bytes 27..36.
    if (!memo_text(fpt, rec.substr(27, 10), &memo)) {
      finding("ID " + id + ": memo block " + trimmed(rec.substr(27, 10)) +
              " lies outside items.fpt");
    } else if ((int32_t)memo.size() != it.memo_length ||
               memo.find_first_not_of(it.memo_byte) != std::string::npos) {
      finding("ID " + id + ": memo of " + std::to_string(memo.size()) + " bytes differs from the " +
              std::to_string(it.memo_length) + " committed");
    } else if (it.memo_length > 0) {
      memos++;
    }
  }
  // An ID with both an "N" and an "I" line counts as committed here.
  for (const std::string& id : absent)
    if (!committed.count(id) && where.count(id))
      finding("aborted or refused ID " + id + " is stored");

  // The counters.
  const RawTable ctr = read_dbf(data + "ctr.dbf");
  if (!ctr.ok) finding("ctr.dbf cannot be read");
  for (const auto& [row, range] : counters) {
    // Ledger rows are record numbers in ctr.dbf; rows outside 1..count are reported and not read.
    if (row < 1 || (size_t)row > ctr.records.size()) {
      finding("counter row " + std::to_string(row) + " is missing");
      continue;
    }
    // CNT is at bytes 5..14, after the flag and the 4-byte K.
    const int64_t cnt = std::atoll(ctr.records[(size_t)row - 1].substr(5, 10).c_str());
    if (cnt < range.first || cnt > range.second)
      finding("counter " + std::to_string(row) + " is " + std::to_string(cnt) +
              ", the ledgers say " + std::to_string(range.first) +
              (range.second != range.first ? ".." + std::to_string(range.second) : ""));
  }

  // Every tag, walked by the engine, against a sort of the records read here.
  EngineSettings s;
  // The settings are initialised before the index module is installed and the tables are opened.
  // ctr.dbf is opened only when items.dbf opened.
  settings_init(&s);
  index_module_install();
  s.read_only = 1;
  Table* ti = table_open(&s, (data + "items.dbf").c_str());
  Table* tc = ti ? table_open(&s, (data + "ctr.dbf").c_str()) : nullptr;
  if (!ti || !tc) {
    finding("the engine cannot open the tables: " + std::to_string(engine_get_error(&s)));
  } else {
    // The returned key parses bytes at..at+n as a double, so numeric fields order by value; for
    // example, "   9" comes before "  10".
    auto number = [](size_t at, size_t n) {
      return [at, n](const std::string& r) { return std::atof(r.substr(at, n).c_str()); };
    };
    struct TagCase {
      Table* table;
      const char* tag;
      const std::vector<std::string>* records;
      std::vector<int32_t> expected;
    };
    // The ID tag expects one entry per distinct raw 12-byte ID (its first record). Every other tag
    // expects all records, deleted ones included.
    const TagCase cases[] = {
        {ti, "ID", &items.records,
         sorted(
             items.records, [](const std::string& r) { return r.substr(1, 12); }, true)},
        {ti, "OWNER", &items.records, sorted(items.records, number(13, 4), false)},
        {ti, "VAL", &items.records, sorted(items.records, number(17, 10), false)},
        {tc, "K", &ctr.records, sorted(ctr.records, number(1, 4), false)},
    };
    for (const TagCase& c : cases) {
      // The limit lets a walk longer than the table show up as a difference.
      const std::vector<int32_t> walked = walk(c.table, c.tag, (int32_t)c.records->size() + 1);
      if (walked != c.expected) {
        size_t at = 0;
        while (at < walked.size() && at < c.expected.size() && walked[at] == c.expected[at]) at++;
        finding(std::string("tag ") + c.tag + ": the walk (" + std::to_string(walked.size()) +
                " keys) differs from a sort of the records (" + std::to_string(c.expected.size()) +
                ") from position " + std::to_string(at + 1) + " (engine error " +
                std::to_string(engine_get_error(&s)) + ")");
        // The error is cleared so the next tag's message shows only its own.
        engine_set_error(&s, 0);
      }
    }
  }
  // The tables are closed in reverse order of opening, and the settings are released after both.
  if (tc) table_close(tc);
  if (ti) table_close(ti);
  settings_release(&s);

  // The tag count in the summary is fixed to match the four cases above.
  out << "checked " << checked << " committed items (" << memos << " memos), "
      << items.records.size() << " records, " << counters.size()
      << " counters, 4 tags: " << findings << " findings\n";
  *report = out.str();
  return findings;
}

// ---- transfers -----------------------------------------------------------------------------

namespace {

// One "T" line of a transfer ledger; outcome is 'A', 'R' or 'U'.
struct LedgerTransfer {
  int32_t src = 0, dst = 0, amount = 0;
  char outcome = 'R';
  int client = 0;
};

// Every round's transfers of every client; unreadable lines are findings.
std::map<std::string, LedgerTransfer> read_transfer_ledgers(
    const Setup& setup, const std::function<void(const std::string&)>& finding) {
  // Each line is parsed on its own. A malformed line, a kind other than "T", or an outcome outside
  // A/R/U is reported and ends that client's ledger. A repeated ID is reported, and the later line
  // replaces the earlier.
  std::map<std::string, LedgerTransfer> out;
  for (int k = 0; k < setup.clients; k++) {
    std::ifstream in(setup.home + "/tledger." + std::to_string(k));
    if (!in) {
      finding("client " + std::to_string(k) + " left no transfer ledger");
      continue;
    }
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream w(line);
      std::string kind, id;
      LedgerTransfer t;
      t.client = k;
      if (!(w >> kind >> id >> t.src >> t.dst >> t.amount >> t.outcome) || kind != "T" ||
          (t.outcome != 'A' && t.outcome != 'R' && t.outcome != 'U')) {
        finding("client " + std::to_string(k) + ": unreadable transfer ledger line " + line);
        break;
      }
      if (out.count(id)) finding("transfer " + id + " is in the ledgers twice");
      out[id] = t;
    }
  }
  return out;
}

}  // namespace

// Checks the hist rows against the merged transfer ledgers and rebuilds each account's expected
// balance from the transfers hist holds. It then compares that with the balances and checks that
// their sum equals the opening total. Every finding line is prefixed with `when`; at most 200 are
// written, and all are counted and returned.
int compare_transfers(const Setup& setup, const std::vector<int64_t>& balances,
                      const std::vector<HistRow>& hist, const std::string& when,
                      std::string* report) {
  int findings = 0;
  std::ostringstream out;
  auto finding = [&](const std::string& line) {
    if (findings < 200) out << when << ": " << line << '\n';
    findings++;
  };
  const std::map<std::string, LedgerTransfer> ledger = read_transfer_ledgers(setup, finding);
  std::map<std::string, int> stored;
  // Account n is element n-1, and every account starts at kOpening.
  std::vector<int64_t> expected(kAccounts, kOpening);
  for (const HistRow& h : hist) {
    const std::string row = "hist record " + std::to_string(h.recno) + " (" + h.id + ")";
    if (h.deleted) finding(row + " is marked deleted");
    // Only an ID's first hist row is checked and applied to the balances; the copy count is
    // reported in the ledger loop.
    if (++stored[h.id] > 1) continue;  // counted below
    auto t = ledger.find(h.id);
    if (t == ledger.end()) {
      finding(row + " is no transfer of any client");
      continue;
    }
    // A refused transfer that was stored is still applied below, because the balances must match
    // what hist holds.
    if (t->second.outcome == 'R') finding(row + " was refused or aborted, yet it is stored");
    if (h.src != t->second.src || h.dst != t->second.dst || h.amount != t->second.amount)
      finding(row + ": " + std::to_string(h.amount) + " from " + std::to_string(h.src) + " to " +
              std::to_string(h.dst) + ", the ledger says " + std::to_string(t->second.amount) +
              " from " + std::to_string(t->second.src) + " to " + std::to_string(t->second.dst));
    // The accounts must hold every transfer hist holds, and no other.
    if (t->second.src >= 1 && t->second.src <= kAccounts && t->second.dst >= 1 &&
        t->second.dst <= kAccounts) {
      expected[(size_t)t->second.src - 1] -= t->second.amount;
      expected[(size_t)t->second.dst - 1] += t->second.amount;
    }
  }
  int64_t acknowledged = 0, refused = 0, unknown = 0, unknown_applied = 0;
  for (const auto& [id, t] : ledger) {
    auto s = stored.find(id);
    const int copies = s == stored.end() ? 0 : s->second;
    if (copies > 1) finding("transfer " + id + " is in hist " + std::to_string(copies) + " times");
    if (t.outcome == 'A') {
      acknowledged++;
      if (copies == 0)
        finding("acknowledged transfer " + id + " of client " + std::to_string(t.client) +
                " is not in hist");
    } else if (t.outcome == 'U') {
      unknown++;
      // An unknown outcome is accepted whether or not it landed; this only counts how many did.
      if (copies > 0) unknown_applied++;
    } else {
      refused++;
    }
  }
  int64_t sum = 0;
  // A wrong account count is reported, and the accounts present are still compared.
  if (balances.size() != (size_t)kAccounts)
    finding("acct has " + std::to_string(balances.size()) + " accounts, not " +
            std::to_string(kAccounts));
  for (size_t i = 0; i < balances.size(); i++) {
    sum += balances[i];
    if (i < expected.size() && balances[i] != expected[i])
      finding("account " + std::to_string(i + 1) + " holds " + std::to_string(balances[i]) +
              ", the transfers in hist make it " + std::to_string(expected[i]));
  }
  // Transfers only move money between accounts, so the total must stay at the opening total
  // whichever transfers were stored.
  if (sum != kAccounts * kOpening)
    finding("the balances sum to " + std::to_string(sum) + ", not " +
            std::to_string(kAccounts * kOpening));
  out << when << ": " << acknowledged << " acknowledged transfers, " << refused << " refused, "
      << unknown << " unknown (" << unknown_applied << " of them applied), " << hist.size()
      << " hist rows, " << balances.size() << " accounts: " << findings << " findings\n";
  *report = out.str();
  return findings;
}

// Reads acct.dbf and hist.dbf from their bytes, hands the balances and rows to compare_transfers,
// then walks the K and ID tags with the engine. It returns 1 when either file cannot be read, and
// otherwise the findings of both steps.
int check_transfer_files(const Setup& setup, const std::string& when, std::string* report) {
  const std::string data = setup.home + "/data/";
  const RawTable acct = read_dbf(data + "acct.dbf");
  const RawTable hist = read_dbf(data + "hist.dbf");
  if (!acct.ok || !hist.ok) {
    *report = when + ": acct.dbf or hist.dbf cannot be read\n";
    return 1;
  }
  // acct: flag, K N(4), BAL N(10); hist: flag, ID C(16), SRC N(4), DST N(4), AMT N(6).
  std::vector<int64_t> balances;
  // BAL is at bytes 5..14, after the flag and the 4-byte K.
  for (const std::string& r : acct.records) balances.push_back(std::atoll(r.substr(5, 10).c_str()));
  std::vector<HistRow> rows;
  for (size_t i = 0; i < hist.records.size(); i++) {
    const std::string& r = hist.records[i];
    HistRow h;
    h.recno = (int32_t)i + 1;
    h.deleted = r[0] == '*';
    // The trimmed ID is the form the ledger IDs are compared with.
    h.id = trimmed(r.substr(1, 16));
    h.src = std::atoi(r.substr(17, 4).c_str());
    h.dst = std::atoi(r.substr(21, 4).c_str());
    // Record offsets: ID 1..16, SRC 17..20, DST 21..24, AMT 25..30.
    h.amount = std::atoi(r.substr(25, 6).c_str());
    rows.push_back(h);
  }
  int findings = compare_transfers(setup, balances, rows, when, report);

  // Both tags, walked by the engine, against a sort of the records read here.
  EngineSettings s;
  settings_init(&s);
  index_module_install();
  s.read_only = 1;
  Table* ta = table_open(&s, (data + "acct.dbf").c_str());
  Table* th = ta ? table_open(&s, (data + "hist.dbf").c_str()) : nullptr;
  if (!ta || !th) {
    *report += when +
               ": the engine cannot open acct or hist: " + std::to_string(engine_get_error(&s)) +
               "\n";
    findings++;
  } else {
    struct TagCase {
      Table* table;
      const char* tag;
      size_t records;
      std::vector<int32_t> expected;
    };
    // K is compared numerically from bytes 1..4. The hist ID tag expects every record, duplicates
    // included, in raw 16-byte order.
    const TagCase cases[] = {
        {ta, "K", acct.records.size(),
         sorted(
             acct.records, [](const std::string& r) { return std::atof(r.substr(1, 4).c_str()); },
             false)},
        {th, "ID", hist.records.size(),
         sorted(
             hist.records, [](const std::string& r) { return r.substr(1, 16); }, false)},
    };
    // Tag findings are appended after compare_transfers' report and are not under its 200-line
    // cap.
    for (const TagCase& c : cases)
      if (walk(c.table, c.tag, (int32_t)c.records + 1) != c.expected) {
        *report += when + ": tag " + c.tag +
                   ": the walk differs from a sort of the records (engine error " +
                   std::to_string(engine_get_error(&s)) + ")\n";
        engine_set_error(&s, 0);
        findings++;
      }
  }
  // The tables are closed in reverse order of opening, before the settings are released.
  if (th) table_close(th);
  if (ta) table_close(ta);
  settings_release(&s);
  return findings;
}

}  // namespace soak
