// One parameter shown on its configuration page or in the add and edit forms.
#include <cstdlib>

#include "admin/admin.h"
#include "admin/http.h"
#include "admin/params.h"
#include "admin/resources.h"

namespace {

// Renders one configuration parameter as HTML, either read-only with an Edit link (plus Remove
// except on page 'a') or as form inputs named after the parameter's number. The row's kind picks
// the layout: '0' and 'n' show a number, 'd' and 'i' split the value into one leading field and
// the rest, and the others show each listed column, then the remainder. Column positions and
// titles come from the row's comma-separated lists, and the value is split by the row's
// separators.
std::string links(const Param& p, char page) {
  std::string n = std::to_string(p.number);
  std::string out = " <A HREF=\"/cgi-bin/6?";
  out += page;
  out += "," + n + "\">[Edit]</A> ";
  if (page == 'a') return out;
  out += "                    <A HREF=\"/cgi-bin/8?";
  out += page;
  out += "," + n + "\">[Remove]</A> ";
  return out;
}

// Column j is the j-th comma-separated number in row.columns; atoi turns a missing or non-numeric
// entry into 0.
int column(const AdminParam& row, int j) { return atoi(nth_word(j, row.columns, ",").c_str()); }

std::string title(const AdminParam& row, int j) { return html_text(nth_word(j, row.titles, ",")); }

// The value from the word after `col` on; empty when there is none.
std::string rest_after(const std::string& value, int col, const char* seps) {
  // A column of 0 or less gives the whole value; otherwise the text starts at word col+1, so "a b
  // c" with col 1 gives "b c".
  if (col <= 0) return value;
  size_t at = word_start(col + 1, value, seps);
  return at == std::string::npos ? std::string() : value.substr(at);
}

std::string bold(const std::string& t) { return "<B><FONT SIZE=2>" + t + "</FONT></B>"; }

}  // namespace

std::string show_param(AdminState& st, Request& r, const Param& p, bool in_form, char page) {
  const AdminParam& row = *p.row;
  std::string key = row.key;
  std::string desc = param_description(st, r, key);
  std::string link = in_form ? std::string() : links(p, page);
  std::string num = std::to_string(p.number);
  std::string out;
  switch (row.kind) {
    case '0':
    case 'n': {
      int v = atoi(p.value.c_str());
      // A switch shows only 0 or 1: any value other than 1, such as "2", shows as 0.
      if (row.kind == '0') v = v == 1 ? 1 : 0;
      if (!in_form) {
        out = "<P><HR>Parameter <B>" + key + "</B>" + link + "<BR>" + desc + " " + key + " = " +
              std::to_string(v);
      } else if (row.kind == '0') {
        // The current value is offered first and selected, and its opposite second.
        out = "<P><HR>Parameter <B>" + key + "</B><BR>" + desc + "<SELECT NAME=data" + num +
              "> <OPTION SELECTED> " + std::to_string(v) + "<OPTION> " + std::to_string(1 - v) +
              "</SELECT>";
      } else {
        // Offers levels 1 to 10 with v selected; a value outside that range leaves none selected.
        out = "<P><HR>Parameter <B>" + key + "</B><BR>" + desc + " <SELECT NAME=" + num + ">";
        for (int k = 1; k <= 10; k++)
          out += std::string("<OPTION ") + (k == v ? "SELECTED" : "") + "> " + std::to_string(k);
        out += "</SELECT>";
      }
      break;
    }
    case 'd':
    case 'i': {
      std::string part1, title1, rest = p.value;
      // With no listed fields, the first field stays empty and the whole value is the rest.
      if (row.count != 0) {
        int col = column(row, 1);
        part1 = nth_word(col, p.value, row.separators);
        title1 = title(row, 1);
        rest = rest_after(p.value, col, row.separators);
      }
      // The title after the listed fields, at index count+1, labels the remainder.
      std::string last_title = title(row, row.count + 1);
      if (!in_form) {
        out = "<P><HR>Parameter <B>" + key + "</B>" + link + "<BR>" + desc + " " + bold(title1) +
              " [" + html_text(part1) + "] <B><FONT SIZE=2>" + last_title + " [" + html_text(rest) +
              "]</FONT></B>";
      } else {
        out = "<P><HR>Parameter <B>" + key + "</B><BR>" + desc;
        if (row.count != 0)
          out += bold(title1) + " <INPUT TYPE=\"text\" NAME=\"data" + num +
                 "\" SIZE=40 MAXLENGTH=80 VALUE=\"" + html_text(part1) + "\"><BR>";
        // Kind 'i' gets a 40-wide input for the rest, the others 5.
        out += bold(last_title) + " <INPUT TYPE=\"text\" NAME=\"data" + num +
               "\" SIZE=" + (row.kind == 'i' ? "40" : "5") + " MAXLENGTH=80 VALUE=\"" +
               html_text(rest) + "\">";
      }
      break;
    }
    default: {  // 'r' and 'm'
      out = "<P><HR>Parameter <B>" + key + "</B>" + link + "<BR> " + desc;
      // The rest starts after the last column shown, so the loop records it.
      int last_col = 0;
      for (int j = 1; j <= row.count; j++) {
        int col = column(row, j);
        last_col = col;
        std::string word = nth_word(col, p.value, row.separators);
        // An empty word falls back to the row's j-th default.
        if (word.empty()) word = nth_word(j, catalogue_defaults(row), ",");
        if (!in_form)
          out += bold(title(row, j)) + " [" + html_text(word) + "]<BR>";
        else
          out += bold(title(row, j)) + " <INPUT TYPE=\"text\" NAME=\"data" + num + "\" VALUE=\"" +
                 html_text(word) + "\"><BR>";
      }
      std::string rest = rest_after(p.value, last_col, row.separators);
      std::string t = title(row, row.count + 1);
      // A rule ('r') is shown in a BLOCKQUOTE or edited in a TEXTAREA, since it may span lines.
      if (!in_form && row.kind == 'r')
        out += bold(t) + " <BLOCKQUOTE>" + html_text(rest) + "</BLOCKQUOTE><BR>";
      else if (!in_form)
        out += bold(t) + " [" + html_text(rest) + "]<BR>";
      else if (row.kind == 'r')
        out += bold(t) + " <TEXTAREA NAME=\"data" + num + "\" ROWS=5 COLS=40>\n" + html_text(rest) +
               "</TEXTAREA>";
      else
        out += bold(t) + " <INPUT NAME=\"data" + num + "\" SIZE=40 MAXLENGTH=80 VALUE=\"" +
               html_text(rest) + "\">";
      break;
    }
  }
  return out;
}
