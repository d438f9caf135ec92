/* Checks of the invariants that the folders' READMEs state (lock order, at most one
 * server semaphore held, write order), at the points where they apply.
 *
 *   VEXA_INVARIANT(condition, "what the README says");
 *
 * In debug builds (NDEBUG not defined: the test builds) a false condition prints the
 * file, the line, the condition and the stated invariant on standard error and aborts, so
 * a broken invariant stops the test that broke it. Release builds compile the check away:
 * the condition is not evaluated (it still compiles, so helpers used only by checks count
 * as used), so it must have no effect of its own. C-callable. */
#ifndef VEXA_UTIL_INVARIANT_H
#define VEXA_UTIL_INVARIANT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Reports a broken invariant and aborts; never returns. */
void vexa_invariant_failed(const char* file, int line, const char* condition, const char* what);

#ifdef __cplusplus
}
#endif

#ifndef NDEBUG
#define VEXA_INVARIANT(condition, what) \
  ((condition) ? (void)0 : vexa_invariant_failed(__FILE__, __LINE__, #condition, what))
#else
#define VEXA_INVARIANT(condition, what) ((void)sizeof((condition) ? 1 : 0))
#endif

#endif
