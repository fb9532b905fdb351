/* Kiv's primitive types: fixed widths, so that records have one layout in C
 * and C++ and on every compiler. */
#ifndef KIV__PRIMITIVE_DATA_TYPES_H
#define KIV__PRIMITIVE_DATA_TYPES_H

#include <stdint.h>

typedef char bool8;
typedef char int8;
typedef char uint8;
typedef int32_t int32;
typedef uint32_t uint32;
typedef uint32_t bool32;
typedef uint64_t uint64;
typedef float float32;
typedef double float64;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#endif
