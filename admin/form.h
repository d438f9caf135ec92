// Form data and HTML text of the administration server, through the shared decoding and
// escaping routines of the CGI layer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct FormPair {
  std::string name;
  std::string value;
};
// Decoded pairs of a URL-encoded text, in the order of the text.
using FormPairs = std::vector<FormPair>;

FormPairs decode_form(std::string_view text);
// The value of the first pair whose name equals `name` in its first 256 characters, or
// the empty text.
std::string find_form_value(const FormPairs& pairs, std::string_view name);
// The text with &, <, >, " and ' written as character references.
std::string html_text(std::string_view text);
