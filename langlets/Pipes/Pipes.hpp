// Pipes.hpp: the Pipes language (Pipes.h) for C++17: tasks and slaves from
// callables, typed channels that move values, and a future/promise pair.
//
//     kiv::runtime rt(4);
//     auto p = rt.create_process([](SlaveVP *self) {
//         kiv::pipes::start(self);
//         int a = 3, b = 4;
//         kiv::pipes::spawn([&a] { a *= a; }, self);
//         kiv::pipes::spawn([&b] { b *= b; }, self);
//         kiv::pipes::join(self);
//         return a + b;                                    // 25
//     });
//
// As in Pipes.h, every call runs in a slave and takes that slave (self) as
// its last argument; callables take the slave that runs them, or nothing.
//
// Cost: a callable that is trivially copyable and no larger than a pointer
// (no capture, or one reference, pointer or channel) travels inside the
// task's argument word, so a task or slave made from it costs what one made
// from a C function does.  A larger callable is moved to the heap and freed
// when it returns.  Channel messages travel the same way: values that fit a
// pointer and std::unique_ptr as they are, anything else in a heap box that
// the receiver frees.
//
// An exception that leaves a task's or slave's callable ends the program
// (kiv.hpp); within Pipes, a promise carries one to the future's get().
#ifndef KIV_PIPES_HPP
#define KIV_PIPES_HPP

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include "kiv.hpp"
#include "Pipes.h"

namespace kiv::pipes {

inline void start(SlaveVP *self) { Pipes__start(self); }
inline void end(SlaveVP *self) { Pipes__end(self); }
inline void join(SlaveVP *self) { Pipes__join(self); }
inline void wait_for_all_work(SlaveVP *self) { Pipes__wait_for_all_work(self); }

namespace detail {

using kiv::detail::call;

// A value travels inside a pointer-sized word when it is only bytes.
template <typename T>
inline constexpr bool fits_in_word =
    std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof(void *) && alignof(T) <= alignof(void *);

template <typename T>
void *to_word(const T &value) {
    void *word = nullptr;
    std::memcpy(&word, &value, sizeof(T));
    return word;
}

// The value's bytes copied back out of the word, read in place: closure
// types have no default constructor to copy into.
template <typename T>
class from_word {
  public:
    explicit from_word(void *word) { std::memcpy(bytes_, &word, sizeof(T)); }
    T &operator*() { return *std::launder(reinterpret_cast<T *>(bytes_)); }

  private:
    alignas(T) unsigned char bytes_[sizeof(T)];
};

// A callable as a Pipes argument, and the PipesFn that runs it.
template <typename F>
void *pack(F &&f) {
    using D = std::decay_t<F>;
    if constexpr (fits_in_word<D>)
        return to_word<D>(f);
    else
        return new D(std::forward<F>(f));
}

template <typename D>
void run_packed(void *arg, SlaveVP *self) {
    if constexpr (fits_in_word<D>) {
        from_word<D> f(arg);
        call(*f, self);
    } else {
        std::unique_ptr<D> f(static_cast<D *>(arg));
        call(*f, self);
    }
}

// How a channel carries a T as its void * message.
template <typename T>
struct message {
    static void *wrap(T &&value) {
        if constexpr (fits_in_word<T>)
            return to_word<T>(value);
        else
            return new T(std::move(value));
    }
    static T unwrap(void *msg) {
        if constexpr (fits_in_word<T>) {
            return *from_word<T>(msg);
        } else {
            std::unique_ptr<T> box(static_cast<T *>(msg));
            return std::move(*box);
        }
    }
};

template <typename U>
struct message<std::unique_ptr<U>> {
    using pointer = typename std::unique_ptr<U>::pointer;
    static void *wrap(std::unique_ptr<U> &&value) {
        return const_cast<void *>(static_cast<const volatile void *>(value.release()));
    }
    static std::unique_ptr<U> unwrap(void *msg) { return std::unique_ptr<U>(static_cast<pointer>(msg)); }
};

} // namespace detail

// A task running f (Pipes__spawn); a child of self.
template <typename F>
void spawn(F &&f, SlaveVP *self) {
    Pipes__spawn(&detail::run_packed<std::decay_t<F>>, detail::pack(std::forward<F>(f)), self);
}

// A slave running f (Pipes__create_slave); a child of self.
template <typename F>
void create_slave(F &&f, SlaveVP *self) {
    Pipes__create_slave(&detail::run_packed<std::decay_t<F>>, detail::pack(std::forward<F>(f)), self);
}

// A synchronous channel of T: send returns once a receiver has the value.
// The object is a handle, copied freely (a lambda captures it by value);
// free() gives the channel back, and Pipes__end frees those left.
template <typename T>
class channel {
    static_assert(std::is_move_constructible_v<T>, "a channel moves its values");

  public:
    explicit channel(SlaveVP *self) : channel_(Pipes__make_channel(self)) {}

    void send(T value, SlaveVP *self) { Pipes__send(channel_, detail::message<T>::wrap(std::move(value)), self); }
    T receive(SlaveVP *self) { return detail::message<T>::unwrap(Pipes__receive(channel_, self)); }
    void free(SlaveVP *self) { Pipes__free_channel(channel_, self); }

    PipesChannel *handle() const { return channel_; }

  private:
    PipesChannel *channel_;
};

namespace detail {

// The state a promise and its future share.  The future's get() waits only
// when the value is not there yet: it then makes a channel, announces that
// it waits, and receives on it; a setter that finds it waiting sends on it.
template <typename T>
struct shared_state {
    enum : int { empty, waiting, ready };
    kiv::detail::outcome<T> result;
    std::atomic<int> state{empty};
    PipesChannel *wake = nullptr; // the waiting get()'s, set before it announces

    // After result is set: makes it visible and wakes a waiting get().
    bool publish() { return state.exchange(ready, std::memory_order_acq_rel) == waiting; }
};

} // namespace detail

// The waiting side: get() once, from any slave.
template <typename T>
class future {
  public:
    future(future &&) noexcept = default;
    future &operator=(future &&) noexcept = default;

    bool ready() const { return state_->state.load(std::memory_order_acquire) == state::ready; }

    // Waits for the value; returns it or rethrows the exception set.
    T get(SlaveVP *self) {
        state &s = *state_;
        if (s.state.load(std::memory_order_acquire) != state::ready) {
            PipesChannel *wake = Pipes__make_channel(self);
            s.wake = wake;
            int expected = state::empty;
            if (s.state.compare_exchange_strong(expected, state::waiting, std::memory_order_acq_rel,
                                                std::memory_order_acquire)) {
                Pipes__receive(wake, self);
                // The setter published before it sent: this orders its value before the take.
                (void)s.state.load(std::memory_order_acquire);
            }
            Pipes__free_channel(wake, self);
        }
        return s.result.take();
    }

  private:
    template <typename>
    friend class promise;
    using state = detail::shared_state<T>;
    explicit future(std::shared_ptr<state> s) : state_(std::move(s)) {}
    std::shared_ptr<state> state_;
};

// The setting side: a value or an exception, once, from any slave.  A promise
// that goes without either leaves std::future_error (broken_promise) for
// get(); one that goes so while get() already waits ends the program.
template <typename T>
class promise {
  public:
    promise() : state_(std::make_shared<state>()) {}
    promise(promise &&other) noexcept
        : state_(std::move(other.state_)), satisfied_(other.satisfied_), retrieved_(other.retrieved_) {}
    promise &operator=(promise &&other) noexcept {
        if (this != &other) {
            abandon();
            state_ = std::move(other.state_);
            satisfied_ = other.satisfied_;
            retrieved_ = other.retrieved_;
        }
        return *this;
    }
    ~promise() { abandon(); }

    future<T> get_future() {
        if (std::exchange(retrieved_, true)) throw std::future_error(std::future_errc::future_already_retrieved);
        return future<T>(state_);
    }

    template <typename V>
    void set_value(V &&value, SlaveVP *self) {
        satisfy();
        state_->result.set_value(std::forward<V>(value));
        wake(self);
    }
    // For promise<void>.
    void set_value(SlaveVP *self) {
        satisfy();
        state_->result.set_value();
        wake(self);
    }
    // Called after the catch block that took the exception (kiv.hpp).
    void set_exception(std::exception_ptr error, SlaveVP *self) {
        satisfy();
        state_->result.set_exception(std::move(error));
        wake(self);
    }
    // Runs f and sets what it returns, or what it throws.
    template <typename F>
    void set_from(F &&f, SlaveVP *self) {
        satisfy();
        state_->result.run(f, self);
        wake(self);
    }

  private:
    using state = detail::shared_state<T>;

    void satisfy() {
        if (std::exchange(satisfied_, true)) throw std::future_error(std::future_errc::promise_already_satisfied);
    }
    void wake(SlaveVP *self) {
        if (state_->publish()) Pipes__send(state_->wake, nullptr, self);
    }
    void abandon() {
        if (state_ == nullptr || satisfied_) return;
        state_->result.set_exception(std::make_exception_ptr(std::future_error(std::future_errc::broken_promise)));
        if (state_->publish())
            Kiv_int__error("kiv::pipes::promise: destroyed without a value while its future waits\n");
    }

    std::shared_ptr<state> state_;
    bool satisfied_ = false;
    bool retrieved_ = false;
};

} // namespace kiv::pipes

#endif
