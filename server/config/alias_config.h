// Reading one alias back from etc/vexa.conf while the server runs: the notices between
// workers carry only an alias name, and each worker takes the alias's data file and its
// place (its table handle) from the file itself, so no path is ever cut to fit an event.
#pragma once

#include <string>
#include <vector>

struct ConfiguredAlias {
  bool found = false;
  std::string path;                      // the data file as the login pass stores it
  int position = 0;                      // 1-based place among the file's alias lines
  std::vector<std::string> access_lines;  // read_only/open_deny(_except) lines naming it
};

// Scans etc/vexa.conf for the alias. The caller holds semaphore 2 (the configuration
// rewrite lock) so that it never reads a half-replaced file.
ConfiguredAlias scan_configured_alias(const std::string& name);

// The data-file path as an alias line stores it: ".dbf" appended when the text has none.
std::string alias_data_path(const std::string& file);
// Whether a data-file path given by a client (NEW_ALIAS) lies in one of the home's data
// directories: the directory "data" under the home, or a directory that holds the data
// file of an alias already defined. Symbolic links and ".." are resolved first; the
// directory must exist. Aliases the administrator writes in the file are not checked.
bool alias_path_in_data_dirs(const std::string& path);
