// The commands of the administration server: start and stop vexad, the log tail and the
// configuration forms.
#pragma once

#include <sys/types.h>

#include <string>

struct AdminState;
struct Request;

// Carries out command `number` (the text after "/" or "cgi-bin/"). True when it answered
// with a page of status 200 (the caller writes the access line); errors are answered and
// logged here. Commands that change state act only on a POST whose Origin or Referer names
// this server; a GET of one shows a form that asks to confirm it.
bool run_command(AdminState& st, Request& r, const std::string& number);
// Whether the request's Origin (else Referer) names the server the request was sent to.
bool same_origin(const Request& r, const std::string& local_authority);
// The last `lines` lines of a log file ("User"/"Connection" lines only when
// `users_only`); `opened` is false when the file cannot be opened.
std::string log_tail(const std::string& path, long lines, bool users_only, bool& opened);
// Writes `text` to `path` through a temporary file in the same directory: write, fsync,
// rename, fsync of the directory. The file gets `mode`, and the owner `uid` and group `gid`
// unless they are -1. False (errno set) on any failure, leaving `path` as it was.
bool write_file_safely(const std::string& path, const std::string& text, unsigned mode,
                       uid_t uid = (uid_t)-1, gid_t gid = (gid_t)-1);
