// Fatal paths that need the system to refuse a resource: an address-space
// limit just above what the child already uses makes the next large
// allocation fail.
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include "Kiv__structs__int.h"
#include "child_process.h"
#include "testlang.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true; // the sanitizers' own mappings need the address space
#else
constexpr bool kSanitized = false;
#endif

void limit_address_space_to_current_plus(long extraBytes) {
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    rlim_t limit = static_cast<rlim_t>(pages * sysconf(_SC_PAGESIZE) + extraBytes);
    rlimit rl{limit, limit};
    setrlimit(RLIMIT_AS, &rl);
}

TEST(FatalResources, ThreadCreationFailurePrintsTheErrorNumber) {
    if (kSanitized) GTEST_SKIP() << "address-space limits do not mix with sanitizers";
    ChildResult r = runInChild([] {
        // Room for the top environment, not for a thread's stack.
        Kiv_SS__create_topEnv();
        limit_address_space_to_current_plus(1 << 20);
        Kiv_SS__create_the_coreCtlr_OS_threads();
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ERROR creating thread: 11\n");
}

TEST(FatalResources, SlaveStackAllocationFailureIsReportedThroughPerror) {
    if (kSanitized) GTEST_SKIP() << "address-space limits do not mix with sanitizers";
    ChildResult r = runInChild([] {
        dup2(STDOUT_FILENO, STDERR_FILENO); // perror writes to standard error
        Kiv_SS__create_topEnv();
        limit_address_space_to_current_plus(4 << 20);
        for (;;) Kiv_int__create_slaveVP_helper(&idle_fn, nullptr);
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Kiv_int__malloc stack: Cannot allocate memory\n");
}

} // namespace
