// I/O for slaves: the calls' front.  The slave is suspended while its call
// runs on one of two backends, chosen at the first call after each start:
// io_uring where the kernel allows a ring, helper threads otherwise or when
// KIV_IO says so.  Answers are the system calls' results or negative errno
// values.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include "Services_Offered_by_Kiv/Services_Language/KivServ_io.h"
#include "Kiv__fatal.h"

namespace {

// Null until the first call picks a backend, and null again after kiv_io_end. It is read without
// the mutex, so writes release and those reads acquire.
const KivIoBackend *chosen = nullptr;
std::mutex choosing;

// Runs with choosing held. An unset and an empty KIV_IO both leave the choice open: the ring
// first, threads if it is refused. An explicit "uring" is fatal when refused instead of falling
// back.
const KivIoBackend *choose_backend() {
    const char *wanted = std::getenv("KIV_IO");
    const bool any = wanted == nullptr || wanted[0] == '\0';
    if (!any && std::strcmp(wanted, "threads") == 0) return &kivIoThreads;
    if (!any && std::strcmp(wanted, "uring") != 0)
        kiv_fatal("KIV_IO=%s: no such I/O backend; the values are \"uring\" and \"threads\"\n", wanted);
    if (kiv_io_uring_set_up()) return &kivIoUring;
    // errno still holds the reason for the refusal because no other call comes between.
    if (!any) kiv_fatal("KIV_IO=uring: io_uring cannot be set up here (%s)\n", std::strerror(errno));
    return &kivIoThreads;
}

const KivIoBackend &backend() {
    const KivIoBackend *b = __atomic_load_n(&chosen, __ATOMIC_ACQUIRE);
    if (b != nullptr) return *b;
    std::lock_guard<std::mutex> hold(choosing);
    // Looked at again under the mutex, as another slave may have chosen while this one waited;
    // without it the ring could be set up twice.
    if (chosen == nullptr) __atomic_store_n(&chosen, choose_backend(), __ATOMIC_RELEASE);
    return *chosen;
}

// The call lives in this frame while the backend holds its address, which works because the slave
// stays suspended in KivServ__send until the answer is in blockingResult.
int64_t run(KivIoCall call, SlaveVP *self) {
    const KivIoBackend &b = backend();
    int64_t answer = 0;
    // A failed attempt may leave state behind, such as the bytes a MSG_WAITALL recv already has in
    // done, so start must get this same call.
    if (b.tryAtOnce(&call, &answer)) return answer;
    call.req.callingSlv = self;
    call.req.blockingArg = &call;
    KivServ__send(&call.req, b.start, self);
    // The answer travels as a pointer-sized integer and keeps its sign: a stored -9 comes back as
    // -9.
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(call.req.blockingResult));
}

KivIoCall make_call(KivIoOp op, int32 fd) {
    // Zeroing matters: the threads backend reads a null blockingFn as not yet meant for a helper,
    // and done must count from 0.
    KivIoCall call{};
    call.op = op;
    call.fd = fd;
    // A limit of 0 would make a poll return at once, so the default is no limit.
    call.timeoutMs = -1;
    return call;
}

int64_t answer_of(int64_t result) { return result < 0 ? -int64_t{errno} : result; }

} // namespace

// May block its thread, so slaves reach it through a helper, or through the poller once an accept
// is known to be ready.
int64_t kiv_io_run_plain(KivIoCall *c) {
    switch (c->op) {
    case KivIoOp::Read: return answer_of(read(c->fd, c->buf, c->count));
    case KivIoOp::Write: return answer_of(write(c->fd, c->constBuf, c->count));
    case KivIoOp::Recv: return answer_of(recv(c->fd, c->buf, c->count, c->flags));
    // MSG_NOSIGNAL turns a send to a closed peer into -EPIPE instead of a SIGPIPE for the whole
    // process.
    case KivIoOp::Send: return answer_of(send(c->fd, c->constBuf, c->count, c->flags | MSG_NOSIGNAL));
    case KivIoOp::Accept: {
        socklen_t len = c->addrLen != nullptr ? *c->addrLen : 0;
        const int64_t fd =
            answer_of(accept(c->fd, static_cast<sockaddr *>(c->buf), c->addrLen != nullptr ? &len : nullptr));
        // A failed accept leaves the caller's length as it was.
        if (c->addrLen != nullptr && fd >= 0) *c->addrLen = len;
        return fd;
    }
    case KivIoOp::Connect:
        return answer_of(connect(c->fd, static_cast<const sockaddr *>(c->constBuf), c->constAddrLen));
    case KivIoOp::Close: return answer_of(close(c->fd));
    case KivIoOp::Poll: {
        pollfd p{c->fd, static_cast<short>(c->flags), 0};
        const int64_t n = answer_of(poll(&p, 1, c->timeoutMs));
        // poll counts descriptors, here at most 1, so the events replace the count: n = 1 with
        // revents 17 answers 17, while a timeout stays 0.
        return n > 0 ? p.revents : n;
    }
    }
    return -EINVAL;
}

// A descriptor fcntl rejects counts as blocking; the call itself then reports the error.
bool kiv_io_fd_is_non_blocking(int32 fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

void kiv_io_cancel_calls_of(KivServLangEnv *env) {
    // Null means no call ever reached a backend, so nothing is pending and none is chosen just to
    // cancel.
    const KivIoBackend *b = __atomic_load_n(&chosen, __ATOMIC_ACQUIRE);
    if (b != nullptr) b->cancelCallsOf(env);
}

void kiv_io_end() {
    std::lock_guard<std::mutex> hold(choosing);
    if (chosen == nullptr) return;
    chosen->end();
    // Cleared only after the backend has ended, so the next start reads KIV_IO afresh; a second
    // end finds null and does nothing.
    __atomic_store_n(&chosen, static_cast<const KivIoBackend *>(nullptr), __ATOMIC_RELEASE);
}

extern "C" KIV_API int64_t KivServ__io_read(int32 fd, void *buf, uint64 count, SlaveVP *self) {
    KivIoCall call = make_call(KivIoOp::Read, fd);
    call.buf = buf;
    call.count = count;
    return run(call, self);
}

extern "C" KIV_API int64_t KivServ__io_write(int32 fd, const void *buf, uint64 count, SlaveVP *self) {
    KivIoCall call = make_call(KivIoOp::Write, fd);
    // Outgoing data goes in constBuf and buf stays null, which is how kiv_io_try_now tells which
    // one to use.
    call.constBuf = buf;
    call.count = count;
    return run(call, self);
}

extern "C" KIV_API int64_t KivServ__io_recv(int32 fd, void *buf, uint64 count, int32 flags, SlaveVP *self) {
    KivIoCall call = make_call(KivIoOp::Recv, fd);
    call.buf = buf;
    call.count = count;
    call.flags = flags;
    return run(call, self);
}

extern "C" KIV_API int64_t KivServ__io_send(int32 fd, const void *buf, uint64 count, int32 flags, SlaveVP *self) {
    KivIoCall call = make_call(KivIoOp::Send, fd);
    call.constBuf = buf;
    call.count = count;
    call.flags = flags;
    return run(call, self);
}

extern "C" KIV_API int64_t KivServ__io_accept(int32 fd, void *addr, uint32 *addrLen, SlaveVP *self) {
    KivIoCall call = make_call(KivIoOp::Accept, fd);
    call.buf = addr;
    call.addrLen = addrLen;
    return run(call, self);
}

extern "C" KIV_API int64_t KivServ__io_connect(int32 fd, const void *addr, uint32 addrLen, SlaveVP *self) {
    KivIoCall call = make_call(KivIoOp::Connect, fd);
    call.constBuf = addr;
    call.constAddrLen = addrLen;
    return run(call, self);
}

extern "C" KIV_API int64_t KivServ__io_close(int32 fd, SlaveVP *self) {
    return run(make_call(KivIoOp::Close, fd), self);
}

extern "C" KIV_API int64_t KivServ__io_wait(int32 fd, int16_t events, int32 timeoutMs, SlaveVP *self) {
    // Without a limit to wait for, the answer is there at once.
    if (timeoutMs == 0) {
        pollfd p{fd, events, 0};
        const int n = poll(&p, 1, 0);
        return n < 0 ? -int64_t{errno} : n > 0 ? p.revents : 0;
    }
    KivIoCall call = make_call(KivIoOp::Poll, fd);
    // Widening may sign-extend the event bits; kiv_io_run_plain narrows them to 16 bits again.
    call.flags = events;
    call.timeoutMs = timeoutMs;
    return run(call, self);
}
