// The functions of the "vexa" intrinsic table, in the form the interpreter calls them:
// integer and double arguments by pointer, texts as NUL-terminated strings (never changed
// in place: the interpreter shares equal strings between variables), text results copied
// by the interpreter. A null text argument makes a function do nothing.
#pragma once

#include <cstdint>

struct Table;

namespace vexa_intrinsics {

// The open table of an alias (opened with mode 0 when needed) and its handle, or null.
Table* alias_table(const char* alias, int* handle = nullptr);

// ---- index administration (vexaNewIndex, vexaReindex) ----
// REINDEX of the alias with the index file `file` as its new production index.
void new_index(char* alias, char* file);
// Builds the alias's production index anew in a private file and has REINDEX swap it in.
void reindex(char* alias);

// ---- fields, records and results ----
char* str_value(char* alias, char* field);
int long_value(char* alias, char* field);
double double_value(char* alias, char* field);
int empty(char* alias, char* field);
void replace(char* alias, char* field, char* text);
void replace_long(char* alias, char* field, int* value);
void replace_double(char* alias, char* field, double* value);
void blank(char* alias);
void insert(char* alias, char* names, char* values);
void modify(char* alias, char* names, char* values);
char* get_field_list(char* alias);
char* get_record_contents(char* alias);
void set_record_contents(char* alias, char* text);
void raw_append(char* alias, char* text);
void raw_update(char* alias, char* text);
void copy_table(char* source, char* destination, char* condition);
void record_to_result(char* alias);
void str_to_result(char* text);
void data_to_result(char* name, int* recno, char* data, int* length);
void result_to_record();
int fetch_result();
int result_count_();
void clear_result();

}  // namespace vexa_intrinsics
