// Reading one alias back from etc/vexa.conf while the server runs: the notices between
// workers carry only an alias name, and each worker takes the alias's data file and its
// place (its table handle) from the file itself, so no path is ever cut to fit an event.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct ConfiguredAlias {
  bool found = false;
  std::string path;                       // the data file as the login pass stores it
  int position = 0;                       // 1-based place among the file's alias lines
  std::vector<std::string> access_lines;  // read_only/open_deny(_except) lines naming it
};

// Scans etc/vexa.conf for the alias. The caller holds semaphore 2 (the configuration
// rewrite lock) so that it never reads a half-replaced file.
ConfiguredAlias scan_configured_alias(const std::string& name);

// Whether a data-file text has ".dbf" in it, in any case ("data/PEOPLE.DBF" has).
bool alias_names_dbf(const char* file);
// The data-file path as an alias line stores it: ".dbf" appended when the text has none
// (in any case: "data/PEOPLE.DBF" stays as it is).
std::string alias_data_path(const std::string& file);
// Every alias that etc/vexa.conf defines (as the login pass counts them): name and data
// file as stored.
std::vector<std::pair<std::string, std::string>> configured_aliases();

// Whether the directory of a data-file path given by a client lies in one of the home's
// data directories: the directory "data" under the home, or a directory that an alias
// line of etc/vexa.conf names (and their sub-directories); never a directory that only
// the connection's own alias list names. Symbolic links and ".." are resolved first; the
// directory must exist. (The table's files themselves: server/session/table_names.h.)
bool alias_path_in_data_dirs(const std::string& path);
