// The files behind a table path that a client names (NEW_ALIAS, EXCHANGE, CREATE), judged
// by the names the engine opens and creates them under (engine/file.h table_file_names).
#pragma once

#include <string>

// Whether the tables at two data-file paths share a file: one of the data, memo and index
// files of one is one of the other's, by the names they are opened or created under
// (".." and "." resolved by name), or, where both exist, as the same file.
bool tables_share_files(const std::string& a, const std::string& b);

// The alias of etc/vexa.conf, other than `alias`, whose table shares a file with the
// table at `path`; empty when there is none. The caller holds semaphore 2.
std::string alias_sharing_files(const std::string& alias, const std::string& path);

// Whether the table at `path` lies in the data directories (config/alias_config.h
// alias_path_in_data_dirs): its directory, and every file of it that is a symbolic link
// followed to its end. A link that leads nowhere is refused: a create would make its file
// wherever it points.
bool table_in_data_dirs(const std::string& path);
