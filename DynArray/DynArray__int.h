/* Internal to the dynamic array: the _Ext growth operations, which are
 * exported but kept out of the public header. */
#ifndef DYNARRAY__INT_H
#define DYNARRAY__INT_H

#include "Kiv__include/kivdynarray.h"

KIV_EXTERN_C_BEGIN

KIV_API int32 addToDynArray_Ext(void *value, PrivDynArrayInfo *info);
KIV_API void increaseSizeOfDynArrayTo_Ext(PrivDynArrayInfo *info, int32 newSize);

KIV_EXTERN_C_END

#endif
