// Faults on core controllers' threads.  A slave that ran into the guard zone
// below its stack ends the program with a message naming it; any other fault
// inside a slave is named in one line, then takes its default action, so that
// core dumps and debuggers see it as it happened.  Every other fault goes to
// the handler that was there before the runtime's, or takes its default action.
//
// The handler writes with write(2) and leaves with _exit: the faulting slave
// may hold any lock, stdio's and the allocator's included.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <cstdint>
#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>
#include "Kiv__fatal.h"
#include "Kiv__fault_handler.h"
#include "Kiv__stack_guard.h"
#include "HW_Dependent_Primitives/Kiv__switch.h"

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS};
constexpr size_t kAltStackBytes = 64 * 1024;
constexpr size_t kMinAltStackBytes = 16 * 1024; // a sanitizer's own is kept if at least this

struct sigaction before[2]; // the handlers found, for kSignals in order
pthread_mutex_t installing = PTHREAD_MUTEX_INITIALIZER;

// Read by the handler: trivial and initial-exec, so that reading it neither
// allocates nor calls into the dynamic linker.
[[gnu::tls_model("initial-exec")]] thread_local bool onCoreCtlr = false;

// The alternate stack the runtime made for this thread, given back at its end.
struct AltStack {
    void *mem = nullptr;
    ~AltStack() {
        if (mem == nullptr) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(mem, kAltStackBytes);
    }
};
thread_local AltStack altStack;

// One line of text built without the allocator or stdio.
struct Line {
    char text[160];
    size_t len = 0;
    Line &operator<<(const char *s) {
        while (*s != '\0' && len < sizeof text) text[len++] = *s++;
        return *this;
    }
    Line &number(uint64_t n, unsigned base) {
        char digits[24];
        int count = 0;
        do digits[count++] = "0123456789abcdef"[n % base];
        while ((n /= base) != 0);
        while (count > 0 && len < sizeof text) text[len++] = digits[--count];
        return *this;
    }
    Line &operator<<(int64_t n) { return n < 0 ? (*this << "-").number(-static_cast<uint64_t>(n), 10) : number(n, 10); }
    Line &operator<<(const void *p) { return (*this << "0x").number(reinterpret_cast<uintptr_t>(p), 16); }
    void write_out() const {
        for (size_t done = 0; done < len;) {
            ssize_t n = write(STDOUT_FILENO, text + done, len - done);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
};

[[noreturn]] void report_overflow(SlaveVP *slave) {
    kiv_claim_fatal_end();
    Line line;
    (line << "slave " << int64_t{slave->slaveNum} << " overflowed its stack of "
          << static_cast<int64_t>(kiv_slave_ext(slave)->stackBytes) << " bytes\n")
        .write_out();
    _exit(1);
}

void report_fault(int sig, const SlaveVP *slave) {
    kiv_claim_fatal_end();
    Line line;
    (line << (sig == SIGSEGV ? "SIGSEGV" : "SIGBUS") << " in slave " << int64_t{slave->slaveNum} << " of process "
          << static_cast<const void *>(slave->processSlaveIsIn) << " on core " << int64_t{slave->coreAnimatedBy}
          << "\n")
        .write_out();
}

void take_default_action(int sig, const siginfo_t *info) {
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    // A fault of the processor comes again when the handler returns; one that
    // was sent is sent again.
    if (info->si_code <= 0) raise(sig);
}

void pass_on(int sig, siginfo_t *info, void *context) {
    const struct sigaction &prev = before[sig == SIGSEGV ? 0 : 1];
    if ((prev.sa_flags & SA_SIGINFO) != 0)
        prev.sa_sigaction(sig, info, context);
    else if (prev.sa_handler == SIG_IGN && info->si_code <= 0)
        return;
    else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN)
        prev.sa_handler(sig);
    else
        take_default_action(sig, info);
}

void on_fault(int sig, siginfo_t *info, void *context) {
    if (onCoreCtlr) {
        KivStackHit hit = kiv_find_stack(info->si_addr);
        if (hit.slave != nullptr && hit.inGuard) report_overflow(hit.slave);
        const auto *uc = static_cast<const ucontext_t *>(context);
        hit = kiv_find_stack(reinterpret_cast<const void *>(uc->uc_mcontext.gregs[REG_RSP]));
        if (hit.slave != nullptr) {
            report_fault(sig, hit.slave);
            take_default_action(sig, info);
            return;
        }
    }
    pass_on(sig, info, context);
}

void give_this_thread_an_alt_stack() {
    stack_t now{};
    sigaltstack(nullptr, &now);
    if ((now.ss_flags & SS_DISABLE) == 0 && now.ss_size >= kMinAltStackBytes) return;
    void *mem = mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    stack_t ours{};
    ours.ss_sp = mem;
    ours.ss_size = kAltStackBytes;
    if (mem == MAP_FAILED || sigaltstack(&ours, nullptr) != 0) {
        std::perror("alternate signal stack");
        std::exit(1);
    }
    altStack.mem = mem;
}

// Installs on_fault unless it is there already: an application that put its
// own handler in after the runtime's gets the runtime's in front again at the
// next start.
void install_handler() {
    pthread_mutex_lock(&installing);
    for (size_t i = 0; i < std::size(kSignals); ++i) {
        struct sigaction now{};
        sigaction(kSignals[i], nullptr, &now);
        if ((now.sa_flags & SA_SIGINFO) != 0 && now.sa_sigaction == &on_fault) continue;
        before[i] = now;
        struct sigaction ours{};
        ours.sa_sigaction = &on_fault;
        ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&ours.sa_mask);
        sigaction(kSignals[i], &ours, nullptr);
    }
    pthread_mutex_unlock(&installing);
}

} // namespace

void kiv_catch_slave_faults_on_this_thread() {
    give_this_thread_an_alt_stack();
    install_handler();
    onCoreCtlr = true;
}
