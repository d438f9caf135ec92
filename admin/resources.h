// The resource file etc/admin.res: text pages with macros and uuencoded pictures.
#pragma once

#include <string>
#include <string_view>

struct AdminState;
struct Request;

// Formats the expiry line and reads etc/admin.res under the home directory whole; false
// (after logging) when it cannot be read.
bool load_resources(AdminState& st);
// The entry text between "<ADMIN_ENTRY=path>" and "</ADMIN_ENTRY=path>": from the line
// after the opening marker up to the closing marker. False when missing.
bool find_entry(const std::string& resources, std::string_view path, std::string& out);
// The lines of a text entry that belong to the page: each line only when the line after
// it starts before the closing marker.
std::string page_lines_of(const std::string& entry, bool& ok);
// Decodes uuencoded lines; stops at a line of count 0.
std::string uudecode(std::string_view text);
// Answers a GET for a page or picture: true when a page was sent (status 200); a missing
// entry is answered with 404 and its access line.
bool serve_page(AdminState& st, Request& r);
// Same for another path than the request's (a page shown after a command).
bool serve_page_path(AdminState& st, Request& r, const std::string& path);
// A line's replacement when it holds a macro "<&&N>" (may add body pieces itself).
std::string expand_macro(AdminState& st, Request& r, const std::string& line);
// The description block of a key ("<BR>" when already shown in this response).
std::string param_description(AdminState& st, Request& r, const std::string& key);
// The parameter page of a letter (macro 6): adds the pieces.
void add_param_page(AdminState& st, Request& r, char page);
