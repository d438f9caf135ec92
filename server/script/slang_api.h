// The S-Lang 2 interface as the server uses it: with const-correct text arguments.
#pragma once

#ifndef ENABLE_SLFUTURE_CONST
#define ENABLE_SLFUTURE_CONST 1
#endif
#include <slang.h>
