// The size of slave stacks.  It holds for the whole life of a runtime, so it
// may be chosen only while none runs; a call of Kiv__set_slave_stack_size wins
// over KIV_STACK_SIZE.  Read by the stack pool at each start.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include "Kiv__stack_guard.h"
#include "Kiv__atomics.h"

namespace {

constexpr size_t kPageBytes = 4096;

size_t chosenBytes = 0; // 0 until Kiv__set_slave_stack_size is called

// Rounded up to whole pages (so the stack's end is 16-aligned, as the birth
// frame needs), or fatal with a message naming where the size came from.
size_t checked(const char *source, size_t bytes) {
    char msg[160];
    if (bytes < kKivMinStackBytes)
        std::snprintf(msg, sizeof msg, "%s: %zu bytes is below the minimum slave stack of %zu bytes\n", source,
                      bytes, kKivMinStackBytes);
    else if (bytes > kKivMaxStackBytes)
        std::snprintf(msg, sizeof msg, "%s: %zu bytes is above the maximum slave stack of %zu bytes\n", source,
                      bytes, kKivMaxStackBytes);
    else
        return (bytes + kPageBytes - 1) & ~(kPageBytes - 1);
    Kiv_int__error(msg);
}

size_t from_environment() {
    const char *text = std::getenv("KIV_STACK_SIZE");
    if (text == nullptr || *text == '\0') return KIV_SLAVE_STACK_BYTES;
    char *end = nullptr;
    errno = 0;
    const unsigned long long bytes = std::strtoull(text, &end, 10);
    if (!std::isdigit(static_cast<unsigned char>(*text)) || *end != '\0' || errno == ERANGE) {
        char msg[160];
        std::snprintf(msg, sizeof msg, "KIV_STACK_SIZE: \"%.40s\" is not a number of bytes\n", text);
        Kiv_int__error(msg);
    }
    return checked("KIV_STACK_SIZE", bytes);
}

} // namespace

size_t kiv_slave_stack_bytes() { return chosenBytes != 0 ? chosenBytes : from_environment(); }

extern "C" KIV_API void Kiv__set_slave_stack_size(size_t bytes) {
    if (kiv_load(_KivTopEnv, std::memory_order_acquire) != nullptr)
        Kiv_int__error("Kiv__set_slave_stack_size called after Kiv__start: set the slave stack size "
                               "before starting the runtime\n");
    chosenBytes = checked("Kiv__set_slave_stack_size", bytes);
}
