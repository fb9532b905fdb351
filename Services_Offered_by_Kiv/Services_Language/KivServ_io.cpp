// I/O for slaves: each call is a system call run on a helper thread of the
// blocking calls (KivServ_blocking.cpp) while the slave is suspended, its
// result or the negative errno coming back as the call's answer.
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include "Services_Offered_by_Kiv/Services_Language/KivServ_int.h"

namespace {

enum class IoOp { Read, Write, Recv, Send, Accept, Connect, Close, Poll };

struct IoCall {
    IoOp op;
    int32 fd;
    void *buf;
    const void *constBuf;
    uint64 count;
    int32 flags; // recv and send flags; poll events
    uint32 *addrLen;
    uint32 constAddrLen;
    int32 timeoutMs;
};

int64_t answer(int64_t result) { return result < 0 ? -int64_t{errno} : result; }

int64_t perform(IoCall &c) {
    switch (c.op) {
    case IoOp::Read: return answer(read(c.fd, c.buf, c.count));
    case IoOp::Write: return answer(write(c.fd, c.constBuf, c.count));
    case IoOp::Recv: return answer(recv(c.fd, c.buf, c.count, c.flags));
    case IoOp::Send: return answer(send(c.fd, c.constBuf, c.count, c.flags | MSG_NOSIGNAL));
    case IoOp::Accept: {
        socklen_t len = c.addrLen != nullptr ? *c.addrLen : 0;
        const int64_t fd = answer(accept(c.fd, static_cast<sockaddr *>(c.buf), c.addrLen != nullptr ? &len : nullptr));
        if (c.addrLen != nullptr && fd >= 0) *c.addrLen = len;
        return fd;
    }
    case IoOp::Connect:
        return answer(connect(c.fd, static_cast<const sockaddr *>(c.constBuf), c.constAddrLen));
    case IoOp::Close: return answer(close(c.fd));
    case IoOp::Poll: {
        pollfd p{c.fd, static_cast<short>(c.flags), 0};
        const int64_t n = answer(poll(&p, 1, c.timeoutMs));
        return n > 0 ? p.revents : n;
    }
    }
    return -EINVAL;
}

void *on_helper(void *arg) {
    return reinterpret_cast<void *>(static_cast<intptr_t>(perform(*static_cast<IoCall *>(arg))));
}

int64_t run(IoCall call, SlaveVP *self) {
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(KivServ__run_blocking(&on_helper, &call, self)));
}

} // namespace

extern "C" KIV_API int64_t KivServ__io_read(int32 fd, void *buf, uint64 count, SlaveVP *self) {
    return run(IoCall{IoOp::Read, fd, buf, nullptr, count, 0, nullptr, 0, 0}, self);
}

extern "C" KIV_API int64_t KivServ__io_write(int32 fd, const void *buf, uint64 count, SlaveVP *self) {
    return run(IoCall{IoOp::Write, fd, nullptr, buf, count, 0, nullptr, 0, 0}, self);
}

extern "C" KIV_API int64_t KivServ__io_recv(int32 fd, void *buf, uint64 count, int32 flags, SlaveVP *self) {
    return run(IoCall{IoOp::Recv, fd, buf, nullptr, count, flags, nullptr, 0, 0}, self);
}

extern "C" KIV_API int64_t KivServ__io_send(int32 fd, const void *buf, uint64 count, int32 flags, SlaveVP *self) {
    return run(IoCall{IoOp::Send, fd, nullptr, buf, count, flags, nullptr, 0, 0}, self);
}

extern "C" KIV_API int64_t KivServ__io_accept(int32 fd, void *addr, uint32 *addrLen, SlaveVP *self) {
    return run(IoCall{IoOp::Accept, fd, addr, nullptr, 0, 0, addrLen, 0, 0}, self);
}

extern "C" KIV_API int64_t KivServ__io_connect(int32 fd, const void *addr, uint32 addrLen, SlaveVP *self) {
    return run(IoCall{IoOp::Connect, fd, nullptr, addr, 0, 0, nullptr, addrLen, 0}, self);
}

extern "C" KIV_API int64_t KivServ__io_close(int32 fd, SlaveVP *self) {
    return run(IoCall{IoOp::Close, fd, nullptr, nullptr, 0, 0, nullptr, 0, 0}, self);
}

extern "C" KIV_API int64_t KivServ__io_wait(int32 fd, int16_t events, int32 timeoutMs, SlaveVP *self) {
    return run(IoCall{IoOp::Poll, fd, nullptr, nullptr, 0, events, nullptr, 0, timeoutMs}, self);
}
