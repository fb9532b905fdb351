// The application interface.
#include "Kiv__structs__int.h"

TopEnv *_KivTopEnv = nullptr;
pthread_t *coreCtlrThdHandles = nullptr;
ThdParams **coreCtlrThdParams = nullptr;
pthread_mutex_t suspendLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t suspendCond = PTHREAD_COND_INITIALIZER;
