// kiv.hpp: a C++17 layer over the runtime's C interface, in this header only.
//
//     kiv::runtime rt(4);                                  // Kiv__start_with_num_cores(4)
//     kiv::process<int> p = rt.create_process([](SlaveVP *self) { return 6 * 7; });
//     int answer = p.get();                                // waits; 42
//                                                          // ~runtime: Kiv__shutdown()
//
// A process runs a callable in its seed slave, which the layer ends once the
// callable has returned (Kiv__end_seedVP).  What the callable returns, or the
// exception it throws, is kept for the thread that waits: process::get()
// returns the value or rethrows the exception.  A callable takes the seed
// slave (SlaveVP *self), for the languages it starts there, or nothing.
//
// The layer adds nothing to the C interface's own work but the callable:
// a process costs one allocation more (its seed record), and Pipes.hpp says
// when a task's callable or a message is moved to the heap.
//
// Exceptions and slaves.  An exception that leaves a slave's function ends
// the program with one message naming the slave (docs/errors.md); the
// callables given to this layer's processes never let one leave.  The C++
// runtime keeps the exception being handled per OS thread, while a slave may
// go on on another core after any call that waits: a slave must not wait (in
// a request to any language) inside a catch block or in a destructor run
// while an exception unwinds.
#ifndef KIV_HPP
#define KIV_HPP

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include "Kiv.h"

namespace kiv {

namespace detail {

// Calls f with the slave when it takes one, else with nothing.
template <typename F>
decltype(auto) call(F &f, SlaveVP *self) {
    if constexpr (std::is_invocable_v<F &, SlaveVP *>)
        return f(self);
    else
        return f();
}

template <typename F>
using result_of_call = decltype(call(std::declval<F &>(), nullptr));

// What a piece of work gave: its value, or the exception it threw.
template <typename T>
class outcome {
  public:
    // Runs f and keeps what it gives.  Nothing waits inside the catch block.
    template <typename F>
    void run(F &f, SlaveVP *self) noexcept {
        try {
            value_.emplace(call(f, self));
        } catch (...) {
            error_ = std::current_exception();
        }
    }
    template <typename V>
    void set_value(V &&value) {
        value_.emplace(std::forward<V>(value));
    }
    void set_exception(std::exception_ptr error) { error_ = std::move(error); }
    bool ready() const { return value_.has_value() || error_ != nullptr; }
    T take() {
        if (error_ != nullptr) std::rethrow_exception(error_);
        return std::move(*value_);
    }

  private:
    std::optional<T> value_;
    std::exception_ptr error_;
};

template <>
class outcome<void> {
  public:
    template <typename F>
    void run(F &f, SlaveVP *self) noexcept {
        try {
            call(f, self);
            done_ = true;
        } catch (...) {
            error_ = std::current_exception();
        }
    }
    void set_value() { done_ = true; }
    void set_exception(std::exception_ptr error) { error_ = std::move(error); }
    bool ready() const { return done_ || error_ != nullptr; }
    void take() {
        if (error_ != nullptr) std::rethrow_exception(error_);
    }

  private:
    bool done_ = false;
    std::exception_ptr error_;
};

} // namespace detail

class runtime;

// A process of the runtime and what its callable gave.  Waiting and freeing
// are the application thread's: a process is moved, not copied, and goes
// before the runtime it runs in.
template <typename T>
class process {
  public:
    process(process &&other) noexcept : seed_(std::move(other.seed_)), record_(std::exchange(other.record_, nullptr)) {}
    process &operator=(process &&other) noexcept {
        if (this != &other) {
            release();
            seed_ = std::move(other.seed_);
            record_ = std::exchange(other.record_, nullptr);
        }
        return *this;
    }
    process(const process &) = delete;
    process &operator=(const process &) = delete;
    // Waits for the end and gives the record back.
    ~process() { release(); }

    // Returns once the process has ended: its seed's callable has returned
    // and its last task or slave has ended.
    void wait() { Kiv__wait_for_process_to_end(record_); }

    // Waits, then returns what the callable returned or rethrows what it
    // threw; once.  Throws std::runtime_error when the runtime was shut down
    // (by another thread) before the process ended.
    T get() {
        wait();
        if (!seed_->result.ready())
            throw std::runtime_error("kiv::process: the runtime shut down before the process ended");
        return seed_->result.take();
    }

    KivProcess *record() const { return record_; }

  private:
    friend class runtime;

    struct seed {
        detail::outcome<T> result;
        virtual void run(SlaveVP *self) noexcept = 0;
        virtual ~seed() = default;
    };
    template <typename F>
    struct seed_of final : seed {
        explicit seed_of(F &&f) : fn(std::move(f)) {}
        explicit seed_of(const F &f) : fn(f) {}
        void run(SlaveVP *self) noexcept override { this->result.run(fn, self); }
        F fn;
    };

    static void seed_fn(void *data, SlaveVP *self) {
        static_cast<seed *>(data)->run(self);
        Kiv__end_seedVP(self);
    }

    explicit process(std::unique_ptr<seed> s) : seed_(std::move(s)), record_(Kiv__create_process(&seed_fn, seed_.get())) {}

    void release() {
        if (record_ == nullptr) return;
        wait();
        Kiv__free_process(record_);
        record_ = nullptr;
    }

    std::unique_ptr<seed> seed_;
    KivProcess *record_;
};

// The runtime, from its start to its shutdown.  One at a time in a program.
class runtime {
  public:
    // cores core controllers; 0: one per processor the program may run on.
    explicit runtime(int cores = 1) { Kiv__start_with_num_cores(cores); }
    // Shuts the runtime down; the processes made through it go first.
    ~runtime() { Kiv__shutdown(); }
    runtime(const runtime &) = delete;
    runtime &operator=(const runtime &) = delete;

    // A process whose seed slave runs f (copied or moved into the process).
    template <typename F, typename T = detail::result_of_call<std::decay_t<F>>>
    process<T> create_process(F &&f) {
        using seed = typename process<T>::template seed_of<std::decay_t<F>>;
        return process<T>(std::make_unique<seed>(std::forward<F>(f)));
    }
};

} // namespace kiv

#endif
