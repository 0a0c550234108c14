/* The tests' side of the companion-library stand-in: what the library was asked, in order. */
#ifndef VQR_STANDIN_H
#define VQR_STANDIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Copies the call log ("name arguments" lines) into buffer, zero-terminated; returns its full length. */
typedef uint32_t (*vqr_standin_calls_fn)(char* buffer, uint32_t size);
/* Forgets the log. */
typedef void (*vqr_standin_reset_fn)(void);

#ifdef __cplusplus
}
#endif

#endif
