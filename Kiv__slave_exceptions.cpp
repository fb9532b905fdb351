// An exception that leaves a slave's function meets the birth trampoline,
// where unwinding stops, and the C++ runtime calls std::terminate on the
// slave's stack.  The handler below names the slave and the exception and
// ends the program like every fatal error: one message on standard output,
// exit status 1.  Several cores failing at once print one message only.
#include <atomic>
#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <memory>
#include <typeinfo>
#include "Kiv__fatal.h"
#include "Kiv__slave_exceptions.h"
#include "Kiv__stack_guard.h"

namespace {

std::atomic<std::terminate_handler> before{nullptr};

[[noreturn]] void report(const SlaveVP *slave, const std::exception_ptr &escaped) {
    try {
        std::rethrow_exception(escaped);
    } catch (const std::exception &e) {
        kiv_fatal("slave %d ended by an exception: %s\n", slave->slaveNum, e.what());
    } catch (...) {
        const std::type_info *type = abi::__cxa_current_exception_type();
        int status = 0;
        std::unique_ptr<char, void (*)(void *)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                     &std::free);
        kiv_fatal("slave %d ended by an exception of type %s\n", slave->slaveNum,
                  status == 0 ? name.get() : type->name());
    }
}

[[noreturn]] void on_terminate() {
    const char here = 0;
    const SlaveVP *slave = kiv_find_stack(&here).slave;
    std::exception_ptr escaped = std::current_exception();
    if (slave != nullptr && escaped != nullptr) report(slave, escaped);
    std::terminate_handler next = before.load(std::memory_order_acquire);
    if (next != nullptr) next();
    std::abort();
}

} // namespace

void kiv_report_exceptions_escaping_slaves() {
    std::terminate_handler found = std::get_terminate();
    if (found == &on_terminate) return;
    before.store(found, std::memory_order_release);
    std::set_terminate(&on_terminate);
}
