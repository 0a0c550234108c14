/* Run-time loading for C programs (the C interface test loads the library with it). */
#ifndef VQ_PLATFORM_DYNAMIC_LIBRARY_C_H
#define VQ_PLATFORM_DYNAMIC_LIBRARY_C_H

#ifdef __cplusplus
extern "C" {
#endif

/* NULL on failure; vq_library_error() then tells why. */
void* vq_library_open(const char* path);
void* vq_library_symbol(void* library, const char* name);
void vq_library_close(void* library);
const char* vq_library_error(void);

#ifdef __cplusplus
}
#endif

#endif
