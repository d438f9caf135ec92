// Form data and HTML text through the CGI layer's decoder and escaper.
#include "admin/form.h"

#include "cgi/cgi_request.h"
#include "util/memory.h"

FormPairs decode_form(std::string_view text) {
  CgiValue* head = nullptr;
  parse_form_text(&head, text.data(), text.size());
  FormPairs out;
  for (const CgiValue* v = head; v; v = v->next) out.push_back({v->name, v->value});
  cgi_free_values(&head);
  // The list holds the pairs newest first; the admin server keeps the order of the text.
  return FormPairs(out.rbegin(), out.rend());
}

std::string find_form_value(const FormPairs& pairs, std::string_view name) {
  std::string wanted(name);
  for (const auto& p : pairs)
    if (equal_n_chars(p.name.c_str(), wanted.c_str(), 256)) return p.value;
  return std::string();
}

std::string html_text(std::string_view text) {
  std::string in(text);
  std::string out(in.size() * 6 + 1, '\0');
  size_t need = html_escape(in.c_str(), out.data(), out.size());
  out.resize(need < out.size() ? need : out.size() - 1);
  return out;
}
