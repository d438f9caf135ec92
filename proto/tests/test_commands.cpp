// The command registry: every command keeps its wire code, its log name and the way the
// dispatcher treats it; codes are unique; the in-process and replica forms sit at their
// offsets and share their command's name; and no server or client source compares a
// packet's Command with a bare command number.
#include "proto/commands.h"
#include "proto/protocol.h"
#include "util/vexaerr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

struct Pinned {
  int32_t code;     // the enumerator
  int32_t value;    // its number on the wire
  const char* log;  // the name in the command log
  int table;        // Parm1 is a table handle
  int flags;
  int permission;
};

// Every command as it travels and as the log names it.
const Pinned kPinned[] = {
    {CMD_LOGIN, 12, "LOGIN", 0, 0, PERMIT_ANYONE},
    {CMD_DISCONNECT, 528, "DISCONNECT", 0, COMMAND_NO_REPLY, PERMIT_ANYONE},
    {CMD_SHUTDOWN, 530, "SHUTDOWN", 0, 0, PERMIT_ANYONE},
    {CMD_ONOFF, 542, "ONOFF", 0, COMMAND_NO_REPLY, PERMIT_ANYONE},
    {CMD_NOOP, 54, "NOOP", 0, 0, PERMIT_ANYONE},
    {CMD_OPEN, 2, "OPEN", 0, 0, PERMIT_ANYONE},
    {CMD_LOCAL_OPEN, 102, "OPEN", 0, COMMAND_INTERNAL, PERMIT_ANYONE},
    {CMD_CLOSE, 533, "CLOSE", 1, COMMAND_NO_REPLY, PERMIT_ANYONE},
    {CMD_CLOSE_ALL, 534, "CLOSE_ALL", 0, COMMAND_NO_REPLY, PERMIT_ANYONE},
    {CMD_TAG_LIST, 18, "TAG_LIST", 1, 0, PERMIT_ANYONE},
    {CMD_FIELD_LIST, 53, "FIELD_LIST", 1, 0, PERMIT_ANYONE},
    {CMD_ALIAS_LIST, 35, "ALIAS_LIST", 0, 0, PERMIT_ANYONE},
    {CMD_RECORD_COUNT, 38, "RECCOUNT", 1, 0, PERMIT_ANYONE},
    {CMD_SET_FILTER, 60, "SET_FILTER", 1, 0, PERMIT_ANYONE},
    {CMD_FLUSH, 531, "FLUSH", 1, COMMAND_NO_REPLY, PERMIT_ANYONE},
    {CMD_TOP, 30, "TOP", 1, COMMAND_POSITIONING, PERMIT_ANYONE},
    {CMD_BOTTOM, 31, "BOTTOM", 1, COMMAND_POSITIONING, PERMIT_ANYONE},
    {CMD_GOTO, 5, "GOTO", 1, COMMAND_POSITIONING, PERMIT_ANYONE},
    {CMD_SKIP, 8, "SKIP", 1, COMMAND_POSITIONING, PERMIT_ANYONE},
    {CMD_SEEK, 4, "SEEK", 1, COMMAND_POSITIONING, PERMIT_ANYONE},
    {CMD_LOCAL_SEEK, 104, "SEEK", 1, COMMAND_POSITIONING | COMMAND_INTERNAL, PERMIT_ANYONE},
    {CMD_GETPOSITION, 48, "GETPOSITION", 1, 0, PERMIT_ANYONE},
    {CMD_SETPOSITION, 49, "SETPOSITION", 1, 0, PERMIT_ANYONE},
    {CMD_LOCATE_FIRST, 57, "LOCATE", 1, COMMAND_POSITIONING, PERMIT_ANYONE},
    {CMD_LOCATE_NEXT, 58, "LOCATE", 1, COMMAND_POSITIONING, PERMIT_ANYONE},
    {CMD_APPEND, 6, "APPEND", 1, 0, PERMIT_ANYONE},
    {CMD_LOCAL_APPEND, 106, "APPEND", 1, COMMAND_INTERNAL, PERMIT_ANYONE},
    {CMD_UPDATE, 7, "UPDATE", 1, 0, PERMIT_ANYONE},
    {CMD_LOCAL_UPDATE, 107, "UPDATE", 1, COMMAND_INTERNAL, PERMIT_ANYONE},
    {CMD_DELETE, 16, "DELETE", 1, 0, PERMIT_ANYONE},
    {CMD_LOCAL_DELETE, 116, "DELETE", 1, COMMAND_INTERNAL, PERMIT_ANYONE},
    {CMD_RECALL, 17, "RECALL", 1, 0, PERMIT_ANYONE},
    {CMD_LOCAL_RECALL, 117, "RECALL", 1, COMMAND_INTERNAL, PERMIT_ANYONE},
    {CMD_LOCK, 9, "LOCK", 1, 0, PERMIT_ANYONE},
    {CMD_UNLOCK, 529, "UNLOCK", 1, COMMAND_NO_REPLY, PERMIT_ANYONE},
    {CMD_UNLOCK_ALL, 532, "UNLOCK_ALL", 0, COMMAND_NO_REPLY, PERMIT_ANYONE},
    {CMD_SETMEMO, 51, "SETMEMO", 1, 0, PERMIT_ANYONE},
    {CMD_GETMEMO, 52, "GETMEMO", 1, 0, PERMIT_ANYONE},
    {CMD_ZAP, 537, "ZAP", 1, 0, PERMIT_EXCLUSIVE},
    {CMD_CREATE, 15, "CREATE", 0, 0, PERMIT_CREATE},
    {CMD_LOCAL_CREATE, 115, "CREATE", 0, COMMAND_INTERNAL, PERMIT_CREATE},
    {CMD_DROP, 36, "DROP", 0, 0, PERMIT_DROP},
    {CMD_EXCHANGE, 50, "EXCHANGE", 0, 0, PERMIT_EXCHANGE},
    {CMD_REINDEX, 28, "REINDEX", 0, 0, PERMIT_ANYONE},
    {CMD_NEW_ALIAS, 541, "NEW_ALIAS", 0, 0, PERMIT_CREATE},
    {CMD_NEW_ALIAS_NOTICE, 549, "NEW_ALIAS", 0, COMMAND_INTERNAL, PERMIT_ANYONE},
    {CMD_REOPEN, 601, "REOPEN", 1, COMMAND_INTERNAL | COMMAND_NO_REPLY, PERMIT_ANYONE},
    {CMD_BEGIN, 37, "BEGIN", 0, 0, PERMIT_ANYONE},
    {CMD_COMMIT, 27, "COMMIT", 0, 0, PERMIT_ANYONE},
    {CMD_ABORT, 538, "ABORT", 0, COMMAND_NO_REPLY, PERMIT_ANYONE},
    {CMD_CALL, 29, "CALL", 0, 0, PERMIT_ANYONE},
    {CMD_LOCAL_CALL, 129, "CALL", 0, COMMAND_INTERNAL, PERMIT_ANYONE},
    {CMD_REGISTER_EVENT, 539, "REGISTER_EVENT", 0, COMMAND_NO_REPLY, PERMIT_ANYONE},
    {CMD_RAISE_EVENT, 540, "RAISE_EVENT", 0, COMMAND_NO_REPLY, PERMIT_ANYONE},
    {CMD_EVENT, 602, "EVENT", 0, COMMAND_INTERNAL | COMMAND_NO_REPLY, PERMIT_ANYONE},
    {CMD_REPLICA_APPEND, 1306, "APPEND", 0, 0, PERMIT_ANYONE},
    {CMD_REPLICA_UPDATE, 1307, "UPDATE", 0, 0, PERMIT_ANYONE},
    {CMD_REPLICA_DELETE, 1316, "DELETE", 0, 0, PERMIT_ANYONE},
    {CMD_REPLICA_RECALL, 1317, "RECALL", 0, 0, PERMIT_ANYONE},
    {CMD_REPLICA_SETMEMO, 1351, "SETMEMO", 0, 0, PERMIT_ANYONE},
    {CMD_REPLICA_CREATE, 1315, "CREATE", 0, 0, PERMIT_ANYONE},
    {CMD_REPLICA_DROP, 1336, "DROP", 0, 0, PERMIT_ANYONE},
    {CMD_REPLICA_EXCHANGE, 1350, "EXCHANGE", 0, 0, PERMIT_ANYONE},
    {CMD_REPLICA_NEW_ALIAS, 1841, "NEW_ALIAS", 0, 0, PERMIT_ANYONE},
};

size_t registry_size() {
  size_t count = 0;
  command_rows(&count);
  return count;
}

TEST(CommandRegistry, EveryCommandKeepsItsCodeNameAndTreatment) {
  ASSERT_EQ(registry_size(), sizeof kPinned / sizeof kPinned[0]);
  for (const Pinned& p : kPinned) {
    SCOPED_TRACE(p.log);
    EXPECT_EQ(p.code, p.value);
    const CommandInfo* c = command_info(p.value);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->log_name, p.log);
    EXPECT_STREQ(command_name(p.value), p.log);
    EXPECT_EQ(c->names_table, p.table);
    EXPECT_EQ(command_names_table(p.value), p.table);
    EXPECT_EQ(c->flags, p.flags);
    EXPECT_EQ(command_flags(p.value), p.flags);
    EXPECT_EQ(c->permission, p.permission);
  }
  EXPECT_EQ(CMD_LOCAL_OFFSET, 100);
  EXPECT_EQ(CMD_REPLICA_OFFSET, 1300);
  EXPECT_EQ(CMD_NO_REPLY_ABOVE, 499);
}

TEST(CommandRegistry, CodesAreUniqueAndEveryRowIsDescribed) {
  size_t count = 0;
  const CommandInfo* rows = command_rows(&count);
  std::set<int32_t> codes;
  std::set<std::string> names;
  for (size_t i = 0; i < count; i++) {
    const CommandInfo& c = rows[i];
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(codes.insert(c.code).second) << "code " << c.code << " twice";
    EXPECT_TRUE(names.insert(c.name).second);
    EXPECT_EQ(std::string(c.name).rfind("CMD_", 0), 0u);
    EXPECT_GT(std::strlen(c.log_name), 0u);
    EXPECT_GT(std::strlen(c.request), 0u);
    EXPECT_GT(std::strlen(c.reply), 0u);
    EXPECT_LE(c.permission, PERMIT_EXCLUSIVE);
    EXPECT_EQ(c.flags & ~(COMMAND_POSITIONING | COMMAND_INTERNAL | COMMAND_NO_REPLY), 0);
    // A command the client waits for no reply to lies above the no-reply bound, so
    // that its refusal is dropped as well.
    if (c.flags & COMMAND_NO_REPLY) {
      EXPECT_GT(c.code, CMD_NO_REPLY_ABOVE);
    }
  }
  for (int32_t code : {-1, 0, 1, 3, 99, 600, 603, 1300, 2000}) {
    EXPECT_EQ(command_info(code), nullptr) << code;
    EXPECT_EQ(command_name(code), nullptr) << code;
    EXPECT_EQ(command_names_table(code), 0) << code;
    EXPECT_EQ(command_flags(code), 0) << code;
  }
}

// An in-process form is its command + 100 and a replica form its command + 1300: same
// log name; the in-process forms are the server's own and name a table as their command does.
TEST(CommandRegistry, FormsSitAtTheirOffsetsAndShareTheirCommandsName) {
  size_t count = 0;
  const CommandInfo* rows = command_rows(&count);
  int forms = 0;
  for (size_t i = 0; i < count; i++) {
    const CommandInfo& c = rows[i];
    const std::string name = c.name;
    int32_t offset = 0;
    if (name.rfind("CMD_LOCAL_", 0) == 0)
      offset = CMD_LOCAL_OFFSET;
    else if (name.rfind("CMD_REPLICA_", 0) == 0)
      offset = CMD_REPLICA_OFFSET;
    else
      continue;
    SCOPED_TRACE(name);
    forms++;
    const CommandInfo* plain = command_info(c.code - offset);
    ASSERT_NE(plain, nullptr);
    EXPECT_STREQ(c.log_name, plain->log_name);
    if (offset == CMD_LOCAL_OFFSET) {
      EXPECT_TRUE(c.flags & COMMAND_INTERNAL);
      EXPECT_EQ(c.names_table, plain->names_table);
      EXPECT_EQ(c.permission, plain->permission);
    }
  }
  EXPECT_EQ(forms, 17);
}

// Sources name commands by their CMD_ names: a packet's Command (or a command variable)
// is never compared with, or set to, a bare registered number.
TEST(CommandRegistry, SourcesUseNoBareCommandNumbers) {
  const fs::path root = VEXA_SOURCE_DIR;
  const std::regex bare(R"(\b[Cc]ommand\s*(==|!=|=)\s*(\d+)\b)");
  int files = 0;
  for (const char* folder : {"server", "client", "apps", "tools", "cgi", "admin", "tui"}) {
    const fs::path dir = root / folder;
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      const std::string rel = fs::relative(entry.path(), root).string();
      const std::string ext = entry.path().extension().string();
      if (ext != ".cpp" && ext != ".h" && ext != ".c") continue;
      if (rel.find("/tests/") != std::string::npos)  // tests pin the wire values
        continue;
      files++;
      std::ifstream in(entry.path());
      std::string line;
      for (int n = 1; std::getline(in, line); n++) {
        for (std::sregex_iterator m(line.begin(), line.end(), bare), end; m != end; ++m) {
          const int32_t value = std::stoi((*m)[2].str());
          if (command_info(value))
            ADD_FAILURE() << rel << ":" << n << ": bare command " << value << " (use "
                          << command_info(value)->name << ")";
        }
      }
    }
  }
  EXPECT_GT(files, 50);
}

// The traits of every command that has any: what the server's write paths ask of it.
TEST(CommandRegistry, EveryWriteKeepsItsTraits) {
  const int J = COMMAND_JOURNALLED, W = COMMAND_WRITES_TABLE, M = COMMAND_MOVES_TABLE,
            R = COMMAND_REPLICA_FORM, N = COMMAND_NAMES_RECORD, I = COMMAND_RECORD_IMAGE;
  const struct {
    int32_t code;
    int traits;
  } pinned[] = {
      {CMD_APPEND, J | W | R | I},
      {CMD_LOCAL_APPEND, W | I},
      {CMD_UPDATE, J | W | R | N | I},
      {CMD_LOCAL_UPDATE, W | N | I},
      {CMD_DELETE, J | W | R | N},
      {CMD_LOCAL_DELETE, W | N},
      {CMD_RECALL, J | W | R | N},
      {CMD_LOCAL_RECALL, W | N},
      {CMD_SETMEMO, W | R | N},
      {CMD_ZAP, W},
      {CMD_CREATE, M | R},
      {CMD_DROP, M | R},
      {CMD_EXCHANGE, M | R},
      {CMD_NEW_ALIAS, M | R},
  };
  size_t count = 0;
  const CommandInfo* rows = command_rows(&count);
  size_t with = 0;
  for (size_t i = 0; i < count; i++) with += rows[i].traits != 0;
  EXPECT_EQ(with, sizeof pinned / sizeof pinned[0]);
  for (const auto& p : pinned) {
    const CommandInfo* c = command_info(p.code);
    ASSERT_NE(c, nullptr) << p.code;
    EXPECT_EQ(c->traits, p.traits) << c->name;
    EXPECT_TRUE(command_is(p.code, p.traits)) << c->name;
  }
  EXPECT_FALSE(command_is(CMD_APPEND, 0));
  EXPECT_FALSE(command_is(3, COMMAND_JOURNALLED));
}

// The traits agree with each other and with the forms: a replica form exactly where the
// trait says so; the log traits only on plain commands; an in-process form writes what its
// command writes; a journalled write names a table and writes it; a move writes no record.
TEST(CommandRegistry, TraitsAgreeWithTheForms) {
  const int log_traits = COMMAND_JOURNALLED | COMMAND_MOVES_TABLE | COMMAND_REPLICA_FORM;
  const int record_traits = COMMAND_WRITES_TABLE | COMMAND_NAMES_RECORD | COMMAND_RECORD_IMAGE;
  size_t count = 0;
  const CommandInfo* rows = command_rows(&count);
  for (size_t i = 0; i < count; i++) {
    const CommandInfo& c = rows[i];
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    const bool local = name.rfind("CMD_LOCAL_", 0) == 0;
    const bool replica = name.rfind("CMD_REPLICA_", 0) == 0;
    EXPECT_EQ(c.traits & ~(log_traits | record_traits), 0);
    if (local || replica) {
      EXPECT_EQ(c.traits & log_traits, 0);
    } else {
      EXPECT_EQ((c.traits & COMMAND_REPLICA_FORM) != 0,
                command_info(c.code + CMD_REPLICA_OFFSET) != nullptr);
    }
    if (local) {
      EXPECT_EQ(c.traits & record_traits,
                command_info(c.code - CMD_LOCAL_OFFSET)->traits & record_traits);
    }
    if (c.traits & COMMAND_JOURNALLED) {
      EXPECT_TRUE(c.traits & COMMAND_WRITES_TABLE);
      EXPECT_EQ(c.names_table, 1);
    }
    if (c.traits & (COMMAND_NAMES_RECORD | COMMAND_RECORD_IMAGE)) {
      EXPECT_TRUE(c.traits & COMMAND_WRITES_TABLE);
    }
    if (c.traits & COMMAND_MOVES_TABLE) {
      EXPECT_EQ(c.traits & record_traits, 0);
      EXPECT_EQ(c.names_table, 0);
    }
  }
}

// The operations a failure report names besides the commands: their own codes, apart from
// the one they share with a notice between workers, which never fails towards a client.
TEST(CommandRegistry, OperationsHaveTheirOwnCodes) {
  const int32_t codes[] = {
#define OPERATION_CODE(code, name, call) code,
      VEXA_OPERATION_LIST(OPERATION_CODE)
#undef OPERATION_CODE
  };
  std::set<int32_t> seen;
  for (int32_t code : codes) {
    EXPECT_TRUE(seen.insert(code).second) << code;
    if (code != OP_RECORD_CONTENTS) {
      EXPECT_EQ(command_info(code), nullptr) << code;
    }
  }
  EXPECT_TRUE(command_flags(OP_RECORD_CONTENTS) & COMMAND_INTERNAL);
  EXPECT_EQ(OP_INSERT, 47);
  EXPECT_EQ(OP_REINDEX_BUILD, 535);
}

// A failed operation is set from a CMD_ or OP_ name, never from a bare number.
TEST(CommandRegistry, SourcesSetNoBareOperationNumbers) {
  const fs::path root = VEXA_SOURCE_DIR;
  const std::regex bare(
      R"(\b(failed_operation|vexa_procedure|PROC_[A-Z_]+)\s*=[^;]*?\b([1-9][0-9]*)\b|field_to_replace\(\s*[0-9])");
  int files = 0;
  for (const char* folder : {"server", "client", "apps", "tools", "cgi", "admin", "tui"}) {
    const fs::path dir = root / folder;
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      const std::string rel = fs::relative(entry.path(), root).string();
      const std::string ext = entry.path().extension().string();
      if (ext != ".cpp" && ext != ".h" && ext != ".c") continue;
      if (rel.find("/tests/") != std::string::npos) continue;
      files++;
      std::ifstream in(entry.path());
      std::string line;
      for (int n = 1; std::getline(in, line); n++)
        if (std::regex_search(line, bare)) ADD_FAILURE() << rel << ":" << n << ": " << line;
    }
  }
  EXPECT_GT(files, 50);
}

}  // namespace
