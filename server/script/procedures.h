// Stored procedures: S-Lang functions or script files named by the configuration's
// procedure lines, run by the CALL request and by scheduled tasks.
#pragma once

struct Request;

struct ProcedureEntry;

// Longest parameter text a procedure sees (the CALL data is cut there).
constexpr int MAX_PARAM_TEXT = 254;

// Runs the procedure inside the request `rq` (table positions and depth are put back
// afterwards; its own requests run in packets of their own, each with its own error
// state, and the script starts with the error state of `rq` in vexaerrno). 0, or the
// ErrorCode of a failed script (the script's code, or -1025).
#include <cstdint>
int32_t exec_proc(const Request& rq, const ProcedureEntry* procedure);
// CALL (29) and its in-process form (129).
int call_request(Request& rq);
