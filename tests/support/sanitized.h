// Whether this build runs under a sanitizer, which slows every switch and
// lock of the runtime many times over: tests scale their work down by it.
#ifndef KIV_TESTS_SANITIZED_H
#define KIV_TESTS_SANITIZED_H

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The full figure in the default build, the smaller one under a sanitizer.
constexpr int scaled(int full, int sanitized) { return kSanitized ? sanitized : full; }

#endif
