// The CGI rows of the "vexa_cgi" intrinsic table shared by both gateways: the CGI
// variables, form values, page output, the page counter, HTML tag editing, a row of form
// values for a table, the access check and the program's name. What differs between the
// gateways comes through CgiGatewayHooks.
#pragma once

#ifndef ENABLE_SLFUTURE_CONST
#define ENABLE_SLFUTURE_CONST 1
#endif
#include <slang.h>

#include <cstddef>
#include <string>
#include <vector>

struct CgiGatewayHooks {
  const char* program = "";  // vexaWhatProgram
  // Field names of an alias's table in field order; false when it cannot be opened.
  bool (*field_names)(const char* alias, std::vector<std::string>* names) = nullptr;
  // 1 when the access entry admits the web client (REMOTE_USER/HOST/ADDR).
  int (*check_remote)(const char* entry) = nullptr;
  void (*shutdown)() = nullptr;      // vexaShutdown; must not return
  void (*port)(int port) = nullptr;  // vexaPort
};
extern CgiGatewayHooks cgi_gateway;

// Rows 1-15 (the CGI variables, read-only, bound to the capture buffers).
std::vector<SLang_Intrin_Var_Type> cgi_variable_rows();
// The CGI function rows in table order: vexaIncCount, vexaPort, vexaCheckRemote,
// vexaGetCGIValue, vexaPuts, vexaShutdown, vexaRemoveHTMLValue, vexaAddHTMLValue,
// vexaReplaceHTMLValue, vexaGetHTMLValue, vexaConstructValues, vexaWhatProgram.
std::vector<SLang_Intrin_Fun_Type> cgi_function_rows();

// The routines behind the rows (also called by tests).
int cgi_inc_count(const char* file);
std::string cgi_get_html_value(const char* tag, const char* attribute, const char* choices);
std::string cgi_replace_html_value(const char* tag, const char* attribute, const char* value);
std::string cgi_remove_html_value(const char* tag, const char* attribute);
std::string cgi_add_html_value(const char* tag, const char* text);
std::string cgi_construct_values(const char* alias);
