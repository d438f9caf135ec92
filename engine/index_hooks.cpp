/*
 * Keeps one process-wide copy of the index hooks, replaced by each install and read through one
 * fixed pointer.
 */
#include "engine/index_hooks.h"

namespace {
IndexHooks installed_hooks{};
}

void index_hooks_install(const IndexHooks* hooks) {
  installed_hooks = hooks != nullptr ? *hooks : IndexHooks{};
}

// Callers holding this pointer see any later install, since the copy is overwritten in place.
const IndexHooks* index_hooks() { return &installed_hooks; }
