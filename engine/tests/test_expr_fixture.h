// A table built in memory for expression tests: field descriptors and a record
// buffer filled by hand, registered in a settings block so that alias lookups
// find it. No files are involved.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/table_impl.h"
#include "engine/expr.h"
#include "util/list.h"
#include "engine/settings.h"
#include "engine/table.h"

// One field for FakeTable: a name of up to 10 characters, a type letter, a width and decimals.
struct FakeFieldSpec {
  const char* name;
  char type;
  int32_t length;
  int32_t decimals;
};

class FakeTable {
 public:
  FakeTable(EngineSettings* settings, const char* alias, std::vector<FakeFieldSpec> specs)
      : fields_(specs.size()), memos_(specs.size()) {
    // Starts at 1 because record byte 0 is the deletion mark. Each field follows the previous one,
    // so in staff NAME sits at 1 and FIRST at 21.
    int32_t offset = 1;
    for (size_t i = 0; i < specs.size(); ++i) {
      FieldDesc& f = fields_[i];
      std::strncpy(f.name, specs[i].name, 10);
      f.type = specs[i].type;
      f.length = specs[i].length;
      f.decimals = specs[i].decimals;
      f.offset = offset;
      // Fields point back at table_, so a FakeTable must never move. Copying is deleted, and the
      // fixture keeps each one behind a unique_ptr.
      f.table = &table_;
      // A memo field gets its own MemoField, whose value starts as the one-byte empty_ buffer
      // until set_memo replaces it.
      if (specs[i].type == 'M') {
        memos_[i].field = &f;
        memos_[i].value = empty_;
        f.memo = &memos_[i];
      }
      offset += f.length;
    }
    // All record bytes start blank, the deletion mark included, and one extra '\0' follows the
    // record_length bytes.
    record_.assign(static_cast<size_t>(offset) + 1, ' ');
    record_.back() = '\0';
    table_.record = record_.data();
    table_.record_length = offset;
    table_.settings = settings;
    table_.fields = fields_.data();
    table_.field_count = static_cast<int32_t>(fields_.size());
    table_.recno = 1;
    table_.count = 1;
    table_.known_count = 1;
    table_.file.fd = -1;
    table_.memo_file.file.fd = -1;
    std::strncpy(table_.alias, alias, 10);
    // Registering in settings->tables is what lets alias lookups find this table. The destructor
    // unlinks it, so every FakeTable must be destroyed before settings_release.
    list_add(&settings->tables, &table_);
  }
  ~FakeTable() { list_remove(&table_.settings->tables, &table_); }
  FakeTable(const FakeTable&) = delete;
  FakeTable& operator=(const FakeTable&) = delete;

  Table* table() { return &table_; }

  FieldDesc* field(const char* name) {
    for (FieldDesc& f : fields_)
      if (std::strcmp(f.name, name) == 0) return &f;
    ADD_FAILURE() << "no field " << name;
    return nullptr;
  }

  // Stores `text` blank-padded (or cut) into the field's bytes.
  void set(const char* name, const std::string& text) {
    FieldDesc* f = field(name);
    char* p = record_.data() + f->offset;
    std::memset(p, ' ', static_cast<size_t>(f->length));
    std::memcpy(p, text.data(), std::min(text.size(), static_cast<size_t>(f->length)));
  }

  // Gives a memo field an in-memory value (no memo file needed).
  void set_memo(const char* name, const std::string& text) {
    // value points into memo_text_, so the text stays valid as long as this FakeTable lives and
    // until the next set_memo.
    FieldDesc* f = field(name);
    memo_text_ = text;
    f->memo->value = memo_text_.data();
    f->memo->value_length = static_cast<int32_t>(text.size());
    f->memo->must_load = 0;
  }

  void set_deleted(bool deleted) { record_[0] = deleted ? '*' : ' '; }

 private:
  Table table_{};
  std::vector<FieldDesc> fields_;
  std::vector<MemoField> memos_;
  std::string record_;
  std::string memo_text_;
  char empty_[1] = {0};
};

struct ExprDeleter {
  void operator()(Expr* e) const { expr_free(e); }
};
using ExprPtr = std::unique_ptr<Expr, ExprDeleter>;

// Settings block for a test: initialised and released around each test.
class ExprSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { settings_init(&settings_); }
  void TearDown() override {
    // Tables are destroyed first, so they unlink themselves from settings_.tables before the
    // settings block is released.
    tables_.clear();
    settings_release(&settings_);
  }
  FakeTable& add_table(const char* alias, std::vector<FakeFieldSpec> specs) {
    tables_.push_back(std::make_unique<FakeTable>(&settings_, alias, std::move(specs)));
    return *tables_.back();
  }
  // Failure gives a null ExprPtr; the reason is read with engine_get_error(&settings_).
  ExprPtr compile(Table* table, const char* text) { return ExprPtr(expr_compile(table, text)); }

  EngineSettings settings_{};
  std::vector<std::unique_ptr<FakeTable>> tables_;
};
