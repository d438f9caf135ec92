// The error-text table, made from the error registry (util/vexaerr_codes.h).
#include "util/vexaerr.h"

#define VEXA_ERROR_ROW(code, name, text) {name, text},

extern "C" const ErrorTextEntry vexaerr_data[] = {
    {-1, "No error"},  // serves only code 0
    VEXA_ERROR_LIST(VEXA_ERROR_ROW){0, nullptr},
};

#undef VEXA_ERROR_ROW
