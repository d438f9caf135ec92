// Plugs the index module into the table engine's hooks.
#include "engine/index_hooks.h"
#include "engine/cdx_tree_internal.h"
#include "engine/index_table.h"

namespace {

int write_tags(IndexFile* index) { return index_write_tags(index); }

}  // namespace

void index_module_install() {
  IndexHooks hooks{};
  hooks.index_open = index_open;
  hooks.index_create = index_create;
  hooks.index_close = index_close;
  hooks.index_write_tags = write_tags;
  hooks.index_commit = index_commit;
  hooks.index_lock = index_lock;
  hooks.index_unlock = index_unlock;
  hooks.index_is_locked = index_is_locked;
  index_keys_hooks(&hooks);
  index_nav_hooks(&hooks);
  index_hooks_install(&hooks);
}

namespace {
// Programs that link this unit get the index module without a call.
const bool installed = (index_module_install(), true);
}  // namespace
