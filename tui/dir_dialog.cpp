// The directory dialog: building the form, filling the list, the form's callback and the
// tagged files.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tui/vexadir.h"
#include "util/memory.h"
#include "util/regex.h"

namespace {

// Builds and drives a file-picking form over the process's working directory. vexaDefineDirDialog
// allocates a DirDialogState, hangs it on the form's userdata and fills its list from getfiles.
// From then on valid_dir handles the form's events. Choosing a directory entry changes directory
// and refills the list, and choosing a file posts an OK command. Picking or leaving the file-name
// field writes the directory plus that name into the caller's path buffer. Every list entry starts
// with one marker byte: '/' for a directory, ' ' for a file, '*' for a tagged file. Tagging
// toggles that byte, and vexaGetTaggedFile walks the tagged entries. A destroy command for the
// form itself frees the state.
struct Texts {
  const char *title, *foot, *file_name, *files, *cancel;
};

// 0 English, 1 Russian in CP866, 2 Russian in KOI8-R.
const Texts dir_texts[3] = {
    {" Get file ", " Ctrl-X - Exit ", "File name:", "Files", "Cancel"},
    {" \x82\xEB\xA1\xAE\xE0 \xE4\xA0\xA9\xAB\xA0 ", " Ctrl-X - \x82\xEB\xE5\xAE\xA4 ",
     "\x88\xAC\xEF \xE4\xA0\xA9\xAB\xA0:", "\x91\xAF\xA8\xE1\xAE\xAA \xE4\xA0\xA9\xAB\xAE\xA2",
     "\x82\xEB\xE5\xAE\xA4"},
    {" \xF7\xD9\xC2\xD2\xC1\xD4\xD8 \xC6\xC1\xCA\xCC ", " Ctrl-X - \xF7\xD9\xC8\xCF\xC4 ",
     "\xE9\xCD\xD1 \xC6\xC1\xCA\xCC\xC1", "\xF3\xD0\xC9\xD3\xCF\xCB \xC6\xC1\xCA\xCC\xCF\xD7",
     "\xF7\xD9\xC8\xCF\xC4"},
};

DirDialogState* state_of(vexaForm* f) {
  return f ? static_cast<DirDialogState*>(f->userdata) : nullptr;
}

std::string working_directory() {
  // getcwd with a null buffer and size 0 allocates the string, which is freed here; a failure
  // yields an empty string.
  char* cwd = getcwd(nullptr, 0);
  std::string s = cwd ? cwd : "";
  std::free(cwd);
  return s;
}

// The path buffer becomes the working directory, "/" and the file-name field's text.
void compose(vexaForm* f) {
  DirDialogState* st = state_of(f);
  if (!st || !st->path) return;
  auto* name = static_cast<const char*>(vexaGetData(f, "FileName"));
  std::string dir = working_directory();
  // Root avoids a doubled slash. For example, "/home/u" with "a.txt" gives "/home/u/a.txt".
  std::string full = dir == "/" ? "/" : dir + "/";
  if (name) full.append(name, strnlen(name, 128));
  // An empty directory, or a path that leaves no room for the terminator in VEXA_DIR_PATH_SIZE,
  // stores an empty string.
  if (dir.empty() || full.size() >= VEXA_DIR_PATH_SIZE) full.clear();
  std::memcpy(st->path, full.c_str(), full.size() + 1);
}

vexaListItem* highlighted(DirDialogState* st) {
  return st ? static_cast<vexaListItem*>(static_cast<void*>(st->files.current)) : nullptr;
}

void refill(vexaForm* f) {
  DirDialogState* st = state_of(f);
  // "." is whatever directory the last chdir left. Afterwards the view's first row and offset are
  // reset so the new list shows from its top.
  getfiles(&st->files, ".", st->pattern);
  vexaWidget* list = vexaGetWidget(f, "DirList");
  if (list) {
    auto* ls = static_cast<vexaListState*>(list->extra);
    auto* first = static_cast<vexaListItem*>(list_first(&st->files));
    st->files.current = first ? &first->node : nullptr;
    if (ls) {
      ls->first = first;
      ls->offset = 0;
    }
  }
}

}  // namespace

extern "C" {

void getfiles(ListHead* items, const char* directory, const char* pattern) {
  if (!items || !directory) return;
  DIR* d = opendir(directory);
  // An unreadable directory returns before vexaFreeList, so the old entries stay.
  if (!d) return;
  std::vector<std::string> dirs, files;
  bool parent = false;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == ".") continue;
    std::string at = std::string(directory) + "/" + name;
    struct stat sb;
    // stat follows links, so a link to a directory is listed as a directory; an entry stat cannot
    // read is treated as a file.
    bool is_dir = stat(at.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
    if (is_dir) {
      if (name == "..")
        parent = true;
      else
        dirs.push_back(name);
    } else if (!pattern || !*pattern || vexaregexp_match(name.c_str(), pattern) > 0) {
      files.push_back(name);
    }
  }
  closedir(d);
  std::sort(dirs.begin(), dirs.end());
  std::sort(files.begin(), files.end());
  vexaFreeList(items);
  auto add = [&](char marker, const std::string& name) {
    // For example, directory "docs" becomes "/docs" and file "a.c" becomes " a.c"; ".." always
    // comes first when present.
    std::string text = std::string(1, marker) + name;
    if (vexaListItem* it = vexaNewListItem(text.c_str(), 0, nullptr)) list_add(items, it);
  };
  if (parent) add('/', "..");
  for (const std::string& n : dirs) add('/', n);
  for (const std::string& n : files) add(' ', n);
  auto* first = static_cast<vexaListItem*>(list_first(items));
  items->current = first ? &first->node : nullptr;
}

vexaForm* vexaDefineDirDialog(char* path, const char* pattern, int language, int flags) {
  // Any language outside 0..2 falls back to English.
  if (language < 0 || language > 2) language = 0;
  const Texts& t = dir_texts[language];
  auto* st = static_cast<DirDialogState*>(vexaAlloc(sizeof(DirDialogState)));
  if (!st) return nullptr;
  if (pattern) {
    size_t n = std::strlen(pattern);
    st->pattern = static_cast<char*>(vexaAlloc(n + 1));
    if (!st->pattern) {
      vexaFree(st);
      return nullptr;
    }
    std::memcpy(st->pattern, pattern, n);
  }
  st->path = path;
  vexaForm* f = vexaCreateForm("DirDialog", 5, 5, 50, 15, t.title, t.foot, 0, flags | VEXA_F_FIXED,
                               valid_dir);
  if (!f) {
    vexaFree(st->pattern);
    vexaFree(st);
    return nullptr;
  }
  // The state is attached before any widget exists, so the destroy callback can find and free it.
  f->userdata = st;
  vexaWidget* ws[] = {
      vexaCreateInputWidget("FileName", 2, 2, 20, t.file_name, nullptr, nullptr, VEXA_W_LONG),
      vexaCreateButtonWidget("Get", 35, 2, " Ok ", VEXA_CMD_OK),
      vexaCreateButtonWidget("NoGet", 35, 4, t.cancel, VEXA_CMD_DESTROY),
      vexaCreateListWidget("DirList", 2, 4, 30, 10, t.files, &st->files),
  };
  for (vexaWidget* w : ws) {
    if (!w) {
      vexaDestroyForm(f);  // frees the state through the callback
      for (vexaWidget* x : ws)
        if (x && !x->form) vexaDestroyWidget(x);
      return nullptr;
    }
  }
  for (vexaWidget* w : ws) vexaInsertWidget(f, w);
  if (path) {
    std::string dir = working_directory();
    // The caller's path buffer starts as the working directory, or as an empty string when that
    // does not fit.
    if (dir.size() < VEXA_DIR_PATH_SIZE)
      std::memcpy(path, dir.c_str(), dir.size() + 1);
    else
      path[0] = 0;
  }
  refill(f);
  return f;
}

void valid_dir(vexaForm* f, vexaEvent* e) {
  DirDialogState* st = state_of(f);
  if (!f || !e || !st) return;
  // A notify carrying CHOSEN copies the file name, minus its marker, into the field, or empties
  // the field for a directory. Because the terminator goes at index VEXA_LONG_FIELD, the field
  // must hold one byte more than that. The cursor and scroll go back to 0 so the name shows from
  // its start.
  if (e->type == VEXA_EV_NOTIFY && e->code == VEXA_CMD_CHOSEN) {
    vexaListItem* it = highlighted(st);
    vexaWidget* field = vexaGetWidget(f, "FileName");
    auto* buf = field ? static_cast<char*>(field->data) : nullptr;
    if (it && it->text && buf) {
      if (it->text[0] == '/')
        buf[0] = 0;
      else {
        std::strncpy(buf, it->text + 1, VEXA_LONG_FIELD);
        buf[VEXA_LONG_FIELD] = 0;
      }
      auto* is = static_cast<vexaInputState*>(field->extra);
      if (is) is->cursor = is->scroll = 0;
      vexaDrawWidget(field, 0);
      vexaRefresh();
    }
    compose(f);
    vexaClearEvent(e);
    return;
  }
  if (e->type != VEXA_EV_COMMAND) return;
  switch (e->code) {
    case VEXA_CMD_LEAVE: {
      auto* w = static_cast<vexaWidget*>(e->object);
      if (w && w->name && std::strcmp(w->name, "FileName") == 0) compose(f);
      vexaClearEvent(e);
      break;
    }
    case VEXA_CMD_CHOSEN: {
      vexaListItem* it = highlighted(st);
      if (it && it->text && it->text[0] == '/') {
        // Skipping the marker means "/.." goes up a level. A failed chdir leaves the list
        // untouched.
        if (chdir(it->text + 1) == 0) {
          refill(f);
          vexaRedrawForm(f, 0);
          vexaRefresh();
        }
      } else if (it) {
        // Choosing a file entry posts an OK command.
        vexaEvent ok{};
        ok.type = VEXA_EV_COMMAND;
        ok.code = VEXA_CMD_OK;
        vexaPutEvent(&ok);
      }
      vexaClearEvent(e);
      break;
    }
    case VEXA_CMD_TAGGED: {
      vexaListItem* it = highlighted(st);
      // Only file entries toggle, between ' ' and '*'; directories are never tagged.
      if (it && it->text && it->text[0] != '/') it->text[0] = it->text[0] == '*' ? ' ' : '*';
      vexaRedrawForm(f, 1);
      vexaRefresh();
      vexaClearEvent(e);
      break;
    }
    case VEXA_CMD_DESTROY:
      // Only destruction of the form itself frees the state. userdata is nulled so state_of
      // returns null from then on.
      if (e->object == nullptr || e->object == f) {
        vexaFreeList(&st->files);
        vexaFree(st->pattern);
        vexaFree(st);
        f->userdata = nullptr;
      }
      break;
    default:
      break;
  }
}

vexaListItem* vexaGetTaggedFile(vexaForm* f, vexaListItem* previous) {
  DirDialogState* st = state_of(f);
  if (!st) return nullptr;
  // previous must still be in the list, otherwise the result is null; the scan resumes after it.
  if (previous && !list_seek(&st->files, previous)) return nullptr;
  for (auto* it = static_cast<vexaListItem*>(list_next(&st->files, previous)); it;
       it = static_cast<vexaListItem*>(list_next(&st->files, it)))
    if (it->text && it->text[0] == '*') return it;
  // On the first call, with no tagged entries, the highlighted file is returned, so a single pick
  // works without tagging.
  if (!previous) {
    vexaListItem* h = highlighted(st);
    return h && h->text && h->text[0] != '/' ? h : nullptr;
  }
  return nullptr;
}

}  // extern "C"
