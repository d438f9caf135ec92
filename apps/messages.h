/* The programs' error messages: a code is shown with its number and its registered text.
 * Callable from C. */
#ifndef VEXA_APPS_MESSAGES_H
#define VEXA_APPS_MESSAGES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* "<what>:<code> <text>" into out[size] (cut to fit); the number alone when the registry
 * has no text for the code. */
void app_error_text(char* out, size_t size, const char* what, int32_t code);
/* Shows app_error_text in a wait window and waits for a key. */
void app_error_message(const char* what, int32_t code);

#ifdef __cplusplus
}
#endif

#endif
