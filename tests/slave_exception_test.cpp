// An exception that escapes a slave's function, through the C interface or
// through Pipes.hpp, ends the program with one message naming the slave and
// the exception, exit status 1; on 1 and on 4 cores.
#include <gtest/gtest.h>
#include <cstdio>
#include <regex>
#include <stdexcept>
#include <string>
#include "Pipes.hpp"
#include "child_process.h"

namespace {

struct Oddity {};

// Each thrower first prints the number of the slave it runs in, on a line
// of its own, so that the expected message can name it.
void announce(SlaveVP *self) { std::printf("%d\n", self->slaveNum); }

void seedThrowing(void *, SlaveVP *self) {
    announce(self);
    throw std::runtime_error("the seed gave up");
}

void taskThrowingInt(void *, SlaveVP *self) {
    announce(self);
    throw 42;
}

void seedSpawningC(void *, SlaveVP *self) {
    Pipes__start(self);
    Pipes__spawn(&taskThrowingInt, nullptr, self);
    Pipes__join(self);
    Kiv__end_seedVP(self);
}

void seedMakingLambdaSlave(void *, SlaveVP *self) {
    kiv::pipes::start(self);
    kiv::pipes::create_slave([](SlaveVP *s) {
        announce(s);
        throw Oddity{};
    }, self);
    kiv::pipes::join(self);
    Kiv__end_seedVP(self);
}

void seedSpawningLambda(void *, SlaveVP *self) {
    kiv::pipes::start(self);
    kiv::pipes::spawn([](SlaveVP *s) {
        announce(s);
        throw std::logic_error("a lambda task: \"quoted\" 100%");
    }, self);
    kiv::pipes::join(self);
    Kiv__end_seedVP(self);
}

struct Escape {
    const char *name;
    BirthFnPtr seed;
    // What follows "slave N ended by an exception" in the message.
    const char *rest;
};

const Escape kEscapes[] = {
    {"SeedThroughTheCInterface", &seedThrowing, ": the seed gave up\n"},
    {"CTaskThrowingAnInt", &seedSpawningC, " of type int\n"},
    {"LambdaSlaveThrowingANonStandardType", &seedMakingLambdaSlave, " of type (anonymous namespace)::Oddity\n"},
    {"LambdaTask", &seedSpawningLambda, ": a lambda task: \"quoted\" 100%\n"},
};

class SlaveException : public ::testing::TestWithParam<std::tuple<Escape, int>> {};

TEST_P(SlaveException, EndsTheProgramWithOneMessageNamingTheSlave) {
    const auto &[escape, cores] = GetParam();
    ChildResult r = runInChild([&escape = escape, cores = cores] {
        Kiv__start_with_num_cores(cores);
        Kiv__wait_for_process_to_end(Kiv__create_process(escape.seed, nullptr));
        Kiv__shutdown();
    });
    ASSERT_TRUE(r.exited) << r.out;
    EXPECT_EQ(r.status, 1);
    const std::string slave = r.out.substr(0, r.out.find('\n'));
    EXPECT_EQ(r.out, slave + "\nslave " + slave + " ended by an exception" + escape.rest);
}

INSTANTIATE_TEST_SUITE_P(Escapes, SlaveException,
                         ::testing::Combine(::testing::ValuesIn(kEscapes), ::testing::Values(1, 4)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "On" +
                                    std::to_string(std::get<1>(info.param)) + "Cores";
                         });

// Many slaves throwing at the same moment on 4 cores still give one whole
// message.
TEST(SlaveException, ManyAtOnceGiveOneMessage) {
    ChildResult r = runInChild([] {
        kiv::runtime rt(4);
        rt.create_process([](SlaveVP *self) {
            kiv::pipes::start(self);
            for (int i = 0; i < 64; ++i) kiv::pipes::spawn([] { throw std::runtime_error("all at once"); }, self);
            kiv::pipes::join(self);
        }).get();
    });
    ASSERT_TRUE(r.exited) << r.out;
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::regex_match(r.out, std::regex("slave [0-9]+ ended by an exception: all at once\n"))) << r.out;
}

// An exception caught inside the slave is the slave's own business.
TEST(SlaveException, CaughtInsideTheSlaveChangesNothing) {
    kiv::runtime rt(2);
    int caught = rt.create_process([] {
                      try {
                          throw std::runtime_error("handled");
                      } catch (const std::exception &) {
                          return 1;
                      }
                  }).get();
    EXPECT_EQ(caught, 1);
}

} // namespace
