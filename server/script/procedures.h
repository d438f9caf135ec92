// Stored procedures: S-Lang functions or script files named by the configuration's
// procedure lines, run by the CALL request and by scheduled tasks.
#pragma once

struct ProcedureEntry;

// Longest parameter text a procedure sees (the CALL data is cut there).
constexpr int MAX_PARAM_TEXT = 254;

// Runs the procedure inside the current request (its header, data and table positions
// are put back afterwards). 0, or -1 when the script failed: the reply is then an error
// reply with the script's code (or -1025).
int exec_proc(const ProcedureEntry* procedure);
// CALL (29) and its in-process form (129).
int call_request(int reply_switch);
