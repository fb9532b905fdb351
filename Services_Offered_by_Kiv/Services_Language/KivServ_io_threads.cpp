// The I/O calls without io_uring.  A call that can run without blocking
// (recv and send with MSG_DONTWAIT, read and write with RWF_NOWAIT, a poll
// with no wait) is first tried in the calling slave.  If it would block, a
// call on a socket, pipe or other pollable descriptor waits in one poller
// thread (epoll, one-shot per descriptor) that tries it again each time the
// descriptor is ready: any number of pending calls, one thread, and the
// user's descriptor flags never touched.  Calls with no non-blocking form
// (connect, close, accept tried only where no other Kiv call can race it)
// and descriptors epoll refuses (regular files) run on the blocking calls'
// helpers.
#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <pthread.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include "Services_Offered_by_Kiv/Services_Language/KivServ_io.h"
#include "Services_Offered_by_Kiv/Services_Language/KivServ_timers.h"

namespace {

int64_t answer_of(int64_t result) { return result < 0 ? -int64_t{errno} : result; }

int64_t poll_now(KivIoCall *c) {
    pollfd p{c->fd, static_cast<short>(c->flags), 0};
    const int n = poll(&p, 1, 0);
    return n < 0 ? -int64_t{errno} : n > 0 ? p.revents : -EAGAIN;
}

int64_t recv_now(KivIoCall *c) {
    char *into = static_cast<char *>(c->buf);
    const int32 flags = (c->flags & ~MSG_WAITALL) | MSG_DONTWAIT;
    if ((c->flags & MSG_WAITALL) == 0) return answer_of(recv(c->fd, into, c->count, flags));
    // As a blocking recv with MSG_WAITALL: all the bytes, or those that came
    // before the end of the stream or an error.
    while (c->done < c->count) {
        const ssize_t n = recv(c->fd, into + c->done, c->count - c->done, flags);
        if (n == 0) break;
        if (n < 0) return errno == EAGAIN ? -EAGAIN : c->done > 0 ? static_cast<int64_t>(c->done) : -int64_t{errno};
        c->done += static_cast<uint64>(n);
    }
    return static_cast<int64_t>(c->done);
}

// Only in the poller, the one thread that accepts for Kiv: readiness seen
// there still holds when it accepts.
int64_t accept_now(KivIoCall *c) {
    pollfd p{c->fd, POLLIN, 0};
    return poll(&p, 1, 0) == 0 ? -EAGAIN : kiv_io_run_plain(c);
}

} // namespace

int64_t kiv_io_try_now(KivIoCall *c) {
    iovec iov{c->buf != nullptr ? c->buf : const_cast<void *>(c->constBuf), c->count};
    switch (c->op) {
    case KivIoOp::Read: return answer_of(preadv2(c->fd, &iov, 1, -1, RWF_NOWAIT));
    case KivIoOp::Write: return answer_of(pwritev2(c->fd, &iov, 1, -1, RWF_NOWAIT));
    case KivIoOp::Recv: return recv_now(c);
    case KivIoOp::Send: return answer_of(send(c->fd, c->constBuf, c->count, c->flags | MSG_DONTWAIT | MSG_NOSIGNAL));
    case KivIoOp::Accept: return accept_now(c);
    case KivIoOp::Poll: return poll_now(c);
    case KivIoOp::Connect:
    case KivIoOp::Close: break;
    }
    return -EINVAL;
}

bool kiv_io_user_wants_no_wait(const KivIoCall *c) {
    if (c->op == KivIoOp::Poll) return false;
    if ((c->op == KivIoOp::Recv || c->op == KivIoOp::Send) && (c->flags & MSG_DONTWAIT) != 0) return true;
    return kiv_io_fd_is_non_blocking(c->fd);
}

namespace {

// On a helper.
void *run_blocking(void *arg) {
    return reinterpret_cast<void *>(static_cast<intptr_t>(kiv_io_run_plain(static_cast<KivIoCall *>(arg))));
}

uint32_t events_wanted(const KivIoCall *c) {
    switch (c->op) {
    case KivIoOp::Write:
    case KivIoOp::Send: return EPOLLOUT;
    case KivIoOp::Poll: return static_cast<uint16_t>(c->flags);
    default: return EPOLLIN;
    }
}

// ---- the poller --------------------------------------------------------------

struct Waiters {
    KivIoCall *first = nullptr;
    KivIoCall *last = nullptr;
};

// A leaf lock but for the descriptors' system calls: the masters take it
// under a process's lock; the poller finishes calls only after letting go.
struct Poller {
    std::mutex lock;
    int epollFd = -1;
    int wakeFd = -1;
    std::thread thread;
    bool ending = false;
    std::unordered_map<int32, Waiters> byFd;
    std::multimap<uint64, KivIoCall *> byDue; // polls with a time limit
    KivIoCall *over = nullptr;                // answered, not finished yet
};

Poller &poller = *new Poller; // never destroyed, as the helpers' pool

void link_last(Waiters &w, KivIoCall *c) {
    c->next = nullptr;
    c->prev = w.last;
    (w.last != nullptr ? w.last->next : w.first) = c;
    w.last = c;
}

void unlink(Waiters &w, KivIoCall *c) {
    (c->prev != nullptr ? c->prev->next : w.first) = c->next;
    (c->next != nullptr ? c->next->prev : w.last) = c->prev;
}

// Under the lock: the call leaves every table and waits to be finished.
void conclude(KivIoCall *c, Waiters &w, int64_t answer) {
    unlink(w, c);
    if (c->op == KivIoOp::Poll && c->timeoutMs > 0) {
        auto [from, to] = poller.byDue.equal_range(c->dueNs);
        poller.byDue.erase(std::find_if(from, to, [c](const auto &e) { return e.second == c; }));
    }
    c->req.blockingResult = reinterpret_cast<void *>(static_cast<intptr_t>(answer));
    c->next = poller.over;
    poller.over = c;
}

// Under the lock: the descriptor is watched for what its calls wait for,
// once.  A descriptor closed meanwhile answers its calls -EBADF.
int arm(int32 fd, Waiters &w) {
    uint32_t events = 0;
    for (KivIoCall *c = w.first; c != nullptr; c = c->next) events |= events_wanted(c);
    epoll_event e{events | EPOLLONESHOT, {}};
    e.data.fd = fd;
    if (epoll_ctl(poller.epollFd, EPOLL_CTL_MOD, fd, &e) == 0) return 0;
    if (errno == ENOENT && epoll_ctl(poller.epollFd, EPOLL_CTL_ADD, fd, &e) == 0) return 0;
    return errno;
}

void serve_fd(int32 fd) {
    auto at = poller.byFd.find(fd);
    if (at == poller.byFd.end()) return;
    Waiters &w = at->second;
    for (KivIoCall *c = w.first, *next; c != nullptr; c = next) {
        next = c->next;
        const int64_t answer = kiv_io_try_now(c);
        if (answer != -EAGAIN) conclude(c, w, answer);
    }
    if (w.first != nullptr && arm(fd, w) != 0)
        while (w.first != nullptr) conclude(w.first, w, -EBADF);
    if (w.first == nullptr) poller.byFd.erase(at);
}

void conclude_all_of(KivServLangEnv *env, int64_t answer) {
    for (auto at = poller.byFd.begin(); at != poller.byFd.end();) {
        Waiters &w = at->second;
        for (KivIoCall *c = w.first, *next; c != nullptr; c = next) {
            next = c->next;
            if (env == nullptr || c->env == env) conclude(c, w, answer);
        }
        at = w.first == nullptr ? poller.byFd.erase(at) : std::next(at);
    }
}

void expire_due(uint64 now) {
    while (!poller.byDue.empty() && poller.byDue.begin()->first <= now) {
        KivIoCall *c = poller.byDue.begin()->second;
        conclude(c, poller.byFd[c->fd], 0);
        if (poller.byFd[c->fd].first == nullptr) poller.byFd.erase(c->fd);
    }
}

int wait_ms(uint64 now) {
    if (poller.byDue.empty()) return -1;
    const uint64 due = poller.byDue.begin()->first;
    return due <= now ? 0 : static_cast<int>(std::min<uint64>((due - now + 999999) / 1000000, INT32_MAX));
}

void poll_for_ever() {
    pthread_setname_np(pthread_self(), "kiv-io-poller");
    epoll_event ready[64];
    std::unique_lock<std::mutex> hold(poller.lock);
    for (;;) {
        const int timeout = wait_ms(kiv_serv_now_ns());
        hold.unlock();
        const int n = epoll_wait(poller.epollFd, ready, 64, timeout);
        hold.lock();
        for (int i = 0; i < n; ++i) {
            if (ready[i].data.fd != poller.wakeFd) {
                serve_fd(ready[i].data.fd);
                continue;
            }
            uint64_t count;
            if (read(poller.wakeFd, &count, sizeof count) < 0) count = 0;
        }
        expire_due(kiv_serv_now_ns());
        if (poller.ending) conclude_all_of(nullptr, -ECANCELED);
        KivIoCall *over = poller.over;
        poller.over = nullptr;
        const bool ending = poller.ending;
        hold.unlock();
        while (over != nullptr) {
            KivServLangReq *reqs[kMaxFinishedAtOnce];
            void *results[kMaxFinishedAtOnce];
            unsigned num = 0;
            for (; over != nullptr && num < kMaxFinishedAtOnce; over = over->next, ++num) {
                reqs[num] = &over->req;
                results[num] = over->req.blockingResult;
            }
            KivServ__finish_blocked_calls(reqs, results, num);
        }
        if (ending) return;
        hold.lock();
    }
}

void kick_poller() {
    const uint64_t one = 1;
    if (write(poller.wakeFd, &one, sizeof one) < 0) return; // the counter is full: the poller is awake
}

// Under the lock.
void start_poller() {
    if (poller.thread.joinable()) return;
    poller.epollFd = epoll_create1(EPOLL_CLOEXEC);
    poller.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event e{EPOLLIN, {}};
    e.data.fd = poller.wakeFd;
    epoll_ctl(poller.epollFd, EPOLL_CTL_ADD, poller.wakeFd, &e);
    poller.thread = std::thread(&poll_for_ever);
}

// ---- the backend ---------------------------------------------------------------

bool try_at_once(KivIoCall *c, int64_t *answer) {
    if (c->op == KivIoOp::Connect || c->op == KivIoOp::Close || c->op == KivIoOp::Accept) return false;
    *answer = kiv_io_try_now(c);
    // Descriptors that have no non-blocking form of read and write (ttys,
    // some devices) leave the call to a helper; -EAGAIN from an fd the user
    // made non-blocking is the answer, as the system call would give it.
    if (*answer == -EOPNOTSUPP && (c->op == KivIoOp::Read || c->op == KivIoOp::Write)) {
        c->req.blockingFn = &run_blocking;
        return false;
    }
    return *answer != -EAGAIN || kiv_io_user_wants_no_wait(c);
}

// Under the process's lock, in the master.
void start(KivServLangReq *req, SlaveVP *slave, KivServLangEnv *env) {
    auto *c = static_cast<KivIoCall *>(req->blockingArg);
    c->env = env;
    if (req->blockingFn == nullptr && c->op != KivIoOp::Connect && c->op != KivIoOp::Close) {
        std::lock_guard<std::mutex> hold(poller.lock);
        start_poller();
        Waiters &w = poller.byFd[c->fd];
        link_last(w, c);
        const int failed = arm(c->fd, w);
        if (failed == 0) {
            if (c->op == KivIoOp::Poll && c->timeoutMs > 0) {
                c->dueNs = kiv_serv_now_ns() + static_cast<uint64>(c->timeoutMs) * 1000000u;
                poller.byDue.emplace(c->dueNs, c);
                kick_poller();
            }
            KivServ__begin_blocked_call(slave, env);
            return;
        }
        unlink(w, c);
        if (w.first == nullptr) poller.byFd.erase(c->fd);
        if (failed != EPERM) {
            req->blockingResult = reinterpret_cast<void *>(static_cast<intptr_t>(-failed));
            Kiv_PI__make_slave_ready(slave, env);
            return;
        }
    }
    // Not pollable: a regular file or a device that is always ready.
    req->blockingFn = &run_blocking;
    KivServ__begin_blocked_call(slave, env);
    KivServ__queue_on_helpers(req);
}

void cancel_calls_of(KivServLangEnv *env) {
    std::lock_guard<std::mutex> hold(poller.lock);
    if (!poller.thread.joinable()) return;
    conclude_all_of(env, -ECANCELED);
    if (poller.over != nullptr) kick_poller();
}

void end() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> hold(poller.lock);
        if (!poller.thread.joinable()) return;
        poller.ending = true;
        kick_poller();
        thread.swap(poller.thread);
    }
    thread.join();
    std::lock_guard<std::mutex> hold(poller.lock);
    close(poller.epollFd);
    close(poller.wakeFd);
    poller.ending = false;
}

} // namespace

const KivIoBackend kivIoThreads{&try_at_once, &start, &cancel_calls_of, &end};
