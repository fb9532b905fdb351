// The two fatal-error operations: message through "%s", exit status 1.
#include <gtest/gtest.h>
#include "Kiv.h"
#include "child_process.h"

TEST(FatalErrors, ThrowExceptionPrintsMessageAsItStandsAndExitsWithOne) {
    ChildResult r = runInChild([] { Kiv_int__throw_exception((char *)"Not implemented", nullptr, nullptr); });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Not implemented");
}

TEST(FatalErrors, ErrorKeepsATrailingNewlineAndAddsNothing) {
    ChildResult r = runInChild([] { Kiv_int__error((char *)"Kiv__end_seed called on non-seed slave\n"); });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Kiv__end_seed called on non-seed slave\n");
}

TEST(FatalErrors, PercentSignsInTheMessageAreNotFormatDirectives) {
    ChildResult r = runInChild([] { Kiv_int__error((char *)"100%s %d"); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "100%s %d");
}
