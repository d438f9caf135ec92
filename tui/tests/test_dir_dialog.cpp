// The directory dialog on a temporary tree through the virtual screen: the filter, walking
// into and out of directories, tagging, the composed path and the languages.
#include "tui_harness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tui/vexadir.h"

namespace {

// Each test runs in a fresh directory under /tmp holding a.dbf, b.dbf, notes.txt and a
// subdirectory sub with c.dbf and d.txt. SetUp makes it the working directory, which the dialog
// starts from, and TearDown returns to the old one and deletes the tree.
class Dir : public Tui {
 protected:
  std::string old_cwd, root;
  // The path buffer starts full of 'x' with no terminator, so every string the tests read from it
  // was written by the dialog.
  std::vector<char> path = std::vector<char>(VEXA_DIR_PATH_SIZE, 'x');

  void SetUp() override {
    Tui::SetUp();
    // getcwd with a null buffer and size 0 allocates the string, which must be released with free.
    char* c = getcwd(nullptr, 0);
    old_cwd = c;
    std::free(c);
    // mkdtemp replaces the XXXXXX in this array, so tmpl then names the created directory.
    char tmpl[] = "/tmp/vexadir_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    ASSERT_EQ(mkdir((root + "/sub").c_str(), 0700), 0);
    // Each temporary ofstream writes one byte and closes at the end of its statement, before the
    // dialog lists the files.
    for (const char* f : {"a.dbf", "b.dbf", "notes.txt", "sub/c.dbf", "sub/d.txt"})
      std::ofstream(root + "/" + f) << "x";
    ASSERT_EQ(chdir(root.c_str()), 0);
  }
  void TearDown() override {
    Tui::TearDown();
    (void)!chdir(old_cwd.c_str());
    std::system(("rm -rf " + root).c_str());
  }
  // Collects the item texts in list order, prefix character included.
  static std::vector<std::string> texts(ListHead* items) {
    std::vector<std::string> out;
    for (auto* it = static_cast<vexaListItem*>(list_first(items)); it;
         it = static_cast<vexaListItem*>(list_next(items, it)))
      out.push_back(it->text);
    return out;
  }
  static std::string cwd() {
    char* c = getcwd(nullptr, 0);
    std::string s = c;
    std::free(c);
    return s;
  }
  // The dialog keeps its state, including the current file list, in the form's userdata.
  static DirDialogState* st(vexaForm* f) { return static_cast<DirDialogState*>(f->userdata); }
  // Queues the keys, then runs the form, which reads them.
  int run(vexaForm* f, std::initializer_list<int> codes) {
    for (int c : codes) vexaVirtualKey(c);
    return vexaExecForm(f);
  }
};

}  // namespace

TEST_F(Dir, FilterShowsDirectoriesAndMatchingFiles) {
  // getfiles lists directories first, marked with '/' and including "..", then matching files
  // marked with a space; the pattern filters files only. A second call replaces the list rather
  // than adding to it. A directory that cannot be opened leaves the old five items as they were.
  ListHead items{};
  getfiles(&items, ".", "\\.dbf$");
  EXPECT_EQ(texts(&items), (std::vector<std::string>{"/..", "/sub", " a.dbf", " b.dbf"}));
  getfiles(&items, ".", nullptr);
  EXPECT_EQ(texts(&items),
            (std::vector<std::string>{"/..", "/sub", " a.dbf", " b.dbf", " notes.txt"}));
  getfiles(&items, "/nonexistent-dir", "x");  // cannot be opened: the list stays
  EXPECT_EQ(texts(&items).size(), 5u);
  vexaFreeList(&items);
}

TEST_F(Dir, ChoosingAFileComposesThePath) {
  // The list reads "/..", "/sub", " a.dbf", " b.dbf", so two Downs highlight a.dbf. Enter on a
  // file returns VEXA_CMD_OK and writes the working directory plus "/a.dbf" into path, while the
  // FileName field holds the bare name.
  vexaForm* f = vexaDefineDirDialog(path.data(), "\\.dbf$", 0, 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::string(path.data()), root);
  EXPECT_EQ(run(f, {VEXA_KEY_DOWN, VEXA_KEY_DOWN, VEXA_KEY_ENTER}), VEXA_CMD_OK);
  EXPECT_EQ(std::string(path.data()), root + "/a.dbf");
  EXPECT_STREQ(static_cast<char*>(vexaGetData(f, "FileName")), "a.dbf");
  // With nothing tagged, the first call yields the highlighted file, and the next call, given that
  // file, yields null.
  vexaListItem* it = vexaGetTaggedFile(f, nullptr);  // nothing tagged: the highlighted file
  ASSERT_NE(it, nullptr);
  EXPECT_STREQ(it->text, " a.dbf");
  EXPECT_EQ(vexaGetTaggedFile(f, it), nullptr);
  vexaDestroyForm(f);
}

TEST_F(Dir, EnterWalksIntoAndOutOfDirectories) {
  // Down then Enter on "/sub" changes the working directory and refills the list, with d.txt
  // filtered out. Ctrl-X then ends the run with VEXA_CMD_CLOSE, and the form stays alive for a
  // second run.
  vexaForm* f = vexaDefineDirDialog(path.data(), "\\.dbf$", 0, 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(run(f, {VEXA_KEY_DOWN, VEXA_KEY_ENTER, VEXA_KEY_CTRL_X}), VEXA_CMD_CLOSE);
  EXPECT_EQ(cwd(), root + "/sub");
  EXPECT_EQ(texts(&st(f)->files), (std::vector<std::string>{"/..", " c.dbf"}));
  char buf[256];
  // Key index 2 is the Ctrl-X, so this row shows the list as drawn just before closing.
  const char* shown = vexaVirtualRowAtKey(2, 11, buf);  // as drawn when Ctrl-X was read
  ASSERT_NE(shown, nullptr);
  EXPECT_NE(std::string(shown).find("c.dbf"), std::string::npos) << shown;
  // The refilled list starts on "/..", so a plain Enter walks back up to root and its four
  // entries.
  EXPECT_EQ(run(f, {VEXA_KEY_ENTER, VEXA_KEY_CTRL_X}), VEXA_CMD_CLOSE);  // "/.." is first
  EXPECT_EQ(cwd(), root);
  EXPECT_EQ(texts(&st(f)->files).size(), 4u);
  vexaDestroyForm(f);
}

TEST_F(Dir, SpaceTagsFilesOnly) {
  vexaForm* f = vexaDefineDirDialog(path.data(), "\\.dbf$", 0, 0);
  ASSERT_NE(f, nullptr);
  // Trace: Down reaches "/sub", where Space tags nothing. Down reaches a.dbf, which is tagged
  // after three Spaces. Down reaches b.dbf, and one Space tags it. Tagged files show '*' in place
  // of the leading space.
  EXPECT_EQ(run(f, {VEXA_KEY_DOWN, ' ', VEXA_KEY_DOWN, ' ', ' ', ' ', VEXA_KEY_DOWN, ' ',
                    VEXA_KEY_CTRL_X}),
            VEXA_CMD_CLOSE);
  EXPECT_EQ(texts(&st(f)->files), (std::vector<std::string>{"/..", "/sub", "*a.dbf", "*b.dbf"}));
  // vexaGetTaggedFile walks the tagged files. Null starts at the first, each tagged item gives the
  // next, and the last gives null; an item not in the list, or a null form, also gives null.
  vexaListItem* a = vexaGetTaggedFile(f, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->text, "*a.dbf");
  vexaListItem* b = vexaGetTaggedFile(f, a);
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(b->text, "*b.dbf");
  EXPECT_EQ(vexaGetTaggedFile(f, b), nullptr);
  vexaListItem stranger{};
  EXPECT_EQ(vexaGetTaggedFile(f, &stranger), nullptr);
  EXPECT_EQ(vexaGetTaggedFile(nullptr, nullptr), nullptr);
  vexaDestroyForm(f);
}

TEST_F(Dir, CancelDestroysTheFormAndLanguagesFallBackToEnglish) {
  // Language 5 gives the English title and footer; language 1 gives a title that differs from the
  // English one.
  vexaForm* f = vexaDefineDirDialog(path.data(), nullptr, 5, 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::string(f->title).find(" Get file "), 0u);
  EXPECT_EQ(std::string(f->footer).find(" Ctrl-X - Exit "), 0u);
  vexaDestroyForm(f);
  // Three Tabs move from the list to the file-name field and then to each button, and Enter on the
  // last returns VEXA_CMD_DESTROY. No vexaDestroyForm follows it.
  f = vexaDefineDirDialog(path.data(), nullptr, 1, 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::string(f->title).find(" \x82\xEB\xA1\xAE\xE0 "), 0u);
  // Tab from the list reaches the file-name field, then the two buttons.
  EXPECT_EQ(run(f, {VEXA_KEY_TAB, VEXA_KEY_TAB, VEXA_KEY_TAB, VEXA_KEY_ENTER}), VEXA_CMD_DESTROY);
}

TEST_F(Dir, LongWorkingDirectoriesAreNamedWhole) {
  // Six nested directories of 30 letters each make the working directory more than 180 characters
  // longer than root. path must hold all of it, then the file name after it.
  std::string deep = root;
  for (int i = 0; i < 6; i++) {
    deep += "/" + std::string(30, static_cast<char>('a' + i));
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  }
  std::ofstream(deep + "/z.dbf") << "x";
  ASSERT_EQ(chdir(deep.c_str()), 0);
  // The unanchored pattern "dbf" still matches z.dbf. The deep directory has no subdirectories, so
  // one Down moves from "/.." to the file.
  vexaForm* f = vexaDefineDirDialog(path.data(), "dbf", 0, 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::string(path.data()), deep);
  EXPECT_EQ(run(f, {VEXA_KEY_DOWN, VEXA_KEY_ENTER}), VEXA_CMD_OK);
  EXPECT_EQ(std::string(path.data()), deep + "/z.dbf");
  vexaDestroyForm(f);
}
