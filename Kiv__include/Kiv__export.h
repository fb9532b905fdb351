/* The one export macro of the Kiv libraries.  Both libraries are built with
 * hidden visibility, so a function is part of the library's boundary exactly
 * when its declaration carries KIV_API. */
#ifndef KIV__EXPORT_H
#define KIV__EXPORT_H

#if defined(__GNUC__)
#define KIV_API __attribute__((visibility("default")))
#else
#define KIV_API
#endif

#if defined(__GNUC__)
#define KIV_NORETURN __attribute__((noreturn))
#else
#define KIV_NORETURN
#endif

#ifdef __cplusplus
#define KIV_EXTERN_C_BEGIN extern "C" {
#define KIV_EXTERN_C_END }
#else
#define KIV_EXTERN_C_BEGIN
#define KIV_EXTERN_C_END
#endif

#endif
