// Table administration requests: CREATE, DROP, EXCHANGE, REINDEX and NEW_ALIAS, and the
// notices between workers that they cause (549 learn a new alias, 601 reopen a handle).
// Handlers follow the dispatch result rule of server/dispatch.h.
#pragma once

#include <cstdint>

struct Request;

struct AliasEntry;

int create_request(Request& rq);     // 15, 115
int drop_request(Request& rq);       // 36
int exchange_request(Request& rq);   // 50
int reindex_request(Request& rq);    // 28
int new_alias_request(Request& rq);  // 541
int new_alias_notice(Request& rq);   // 549 (from another worker only)
int reopen_request(Request& rq);     // 601 (from another worker only)

// Learns the alias `name` from etc/vexa.conf (read under semaphore 2): its data file, its
// server-wide handle (its place among the file's alias lines) and the user's access lines
// for it. 0, or -1 when the file has no such alias or its handle is taken in this
// connection.
int learn_alias(const char* name);

// Closes handle h's table and opens the alias's data file again under the same handle
// with the same open mode, keeping the transaction's pending mark. On failure the handle
// is closed. The OPEN runs as a request of its own. 0, or the failed open's ErrorCode.
int reopen_handle(int h);
// What a reopen notice does: takes the alias's data file from the configuration (another
// connection may have moved it) and reopens handle h on it (reopen_handle).
void reopen_from_configuration(int h);

// The handle under which this connection holds the alias's table, or 0.
int connection_handle_of(const AliasEntry* a);
// The refusal that the user's access marks on the alias give a request that changes its
// files (-1018 open denied, -1017 read-only), or 0.
int32_t alias_marks_refusal(const AliasEntry* a);
// Posts a notice (`command`, handle `h`, the alias, no data) to every other connection;
// the request that posts it is not touched.
void post_table_notice(int32_t command, int32_t h, const char* alias);
