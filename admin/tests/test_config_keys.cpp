// The configuration keys are described wherever users meet them: every key of the
// server's table in server/config/config.md, every key the administration server edits
// in admin/admin.res, and the catalogue's kinds and defaults agree with what the server
// reads.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "admin/params.h"
#include "server/base/config_keys.h"

namespace {

std::string source_file(const char* relative) {
  std::ifstream in(std::string(VEXA_SOURCE_DIR) + "/" + relative);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// "`key`", "`key " or "`key=" : the key named in code type.
bool names_key(const std::string& text, const std::string& key) {
  for (const char* after : {"`", " ", "="})
    if (text.find("`" + key + after) != std::string::npos) return true;
  return false;
}

TEST(ConfigKeys, EveryKeyIsUniqueAndDescribedInTheServersDocument) {
  const std::string doc = source_file("server/config/config.md");
  ASSERT_FALSE(doc.empty());
  std::set<std::string> seen;
  for (const ConfigKey& k : CONFIG_KEYS) {
    SCOPED_TRACE(k.name);
    EXPECT_TRUE(seen.insert(k.name).second) << "named twice";
    EXPECT_EQ(config_key(k.name), &k);
    EXPECT_TRUE(names_key(doc, k.name)) << "not in config.md";
    EXPECT_NE(std::string(k.meaning), "");
    EXPECT_LE(k.min, k.max);
    if (k.kind == ConfigKind::kSwitch) {
      EXPECT_TRUE(k.min == 0 && k.max == 1);
    }
    if (k.kind == ConfigKind::kSwitch || k.kind == ConfigKind::kNumber) {
      EXPECT_TRUE(k.default_value == 0 || (k.default_value >= k.min && k.default_value <= k.max));
    }
    EXPECT_EQ(k.pass == ConfigPass::kAccess, k.access != ConfigAccess::kNone);
  }
  EXPECT_EQ(config_key("no_such_key"), nullptr);
}

TEST(ConfigKeys, EveryEditedKeyIsTheServersAndDescribedInTheResources) {
  const std::string res = source_file("admin/admin.res");
  ASSERT_FALSE(res.empty());
  std::set<std::string> edited;
  for (int i = 0; i < ADMIN_CATALOGUE_SIZE; i++) {
    const AdminParam& row = ADMIN_CATALOGUE[i];
    SCOPED_TRACE(row.key);
    edited.insert(row.key);
    const ConfigKey* key = config_key(row.key);
    ASSERT_NE(key, nullptr) << "the server does not know it";
    EXPECT_NE(res.find(std::string("<PARAM_DESC=") + row.key + ">"), std::string::npos)
        << "not in admin.res";
    switch (row.kind) {
      case '0':
        EXPECT_EQ(key->kind, ConfigKind::kSwitch);
        break;
      case 'n':
      case 'd':
        EXPECT_EQ(key->kind, ConfigKind::kNumber);
        // An empty field stands for the value the server itself uses.
        EXPECT_EQ(catalogue_defaults(row), std::to_string(key->default_value));
        break;
      case 'r':
        EXPECT_EQ(key->kind, ConfigKind::kRule);
        break;
      default:
        EXPECT_TRUE(key->kind == ConfigKind::kText || key->kind == ConfigKind::kList);
        break;
    }
  }
  // Every description is of a key the catalogue edits.
  for (size_t at = res.find("<PARAM_DESC="); at != std::string::npos;
       at = res.find("<PARAM_DESC=", at + 1)) {
    const size_t from = at + 12, end = res.find('>', from);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(edited.count(res.substr(from, end - from)), 1u) << res.substr(from, end - from);
  }
}

}  // namespace
