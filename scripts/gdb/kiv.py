"""gdb commands for programs on the Kiv runtime.

  kiv slaves          every slave of every process: its number, its process,
                      and where it is (running on a core, ready in a
                      language, or suspended with the request it sent last)
  kiv bt N [ARGS]     the backtrace of slave N; ARGS go to gdb's backtrace
                      (full, a count, ...)

A suspended slave has no thread: its registers are the stack pointer, frame
pointer and resume address saved in its SlaveVP.  `kiv bt` puts them into the
selected thread for the length of one backtrace and restores them, so gdb's
own unwinder (the switch primitives have CFI) walks the slave's frames.
Where registers cannot be written (a core file) it walks the frame pointers
itself.  Needs the library's debug information (RelWithDebInfo or Debug).
"""

import gdb

KIND = {1: "task", 2: "task", 3: "generic", 4: "seed"}
# Kinds listed when out of a slot: slot task slaves there wait for their next
# task and belong to no process.
LISTED_OUT_OF_SLOT = (2, 3, 4)
REQUEST = {1: "create task", 2: "end task", 3: "create slave", 4: "end slave",
           5: "language request", 6: "service request", 10: "language shutdown"}


def _top_env():
    env = gdb.parse_and_eval("_KivTopEnv")
    if int(env) == 0:
        raise gdb.GdbError("kiv: the runtime is not started")
    return env


def _registry_head():
    """The newest registered slave (Kiv__registry.cpp's list)."""
    for sym in gdb.lookup_static_symbols("allSlaves"):
        if sym.symtab is not None and sym.symtab.filename.endswith("Kiv__registry.cpp"):
            return sym.value()
    raise gdb.GdbError("kiv: no debug information for the runtime's slave registry")


def _ext(slave):
    """The side record behind the SlaveVP (Kiv__switch.h)."""
    return (slave + 1).cast(gdb.lookup_type("SlaveVPExt").pointer()).dereference()


def _all_slaves():
    """Oldest first: the registry runs from the newest back."""
    s = _registry_head()
    oldest = None
    while int(s) != 0:
        oldest = s
        s = _ext(s)["nextSlave"]
    s = oldest
    while s is not None and int(s) != 0:
        yield s
        s = _ext(s)["prevSlave"]


def _recycled(env):
    q = env["slaveRecycleQ"].dereference()
    at, end = int(q["extractPos"]), int(q["insertPos"])
    start, last = int(q["startOfData"]), int(q["endOfData"])
    found = set()
    ptr = gdb.lookup_type("void").pointer().pointer()
    while at != end:
        at = start if at == last else at + ptr.target().sizeof
        if at != end:
            found.add(int(gdb.Value(at).cast(ptr).dereference()))
    return found


def _core_running(env, slave):
    for c in range(int(env["num_cores"])):
        slot = env["allAnimSlots"][c].dereference()
        if int(slot["slaveAssignedToSlot"]) == int(slave) and int(slot["workIsDone"]) == 0:
            return c
    return None


def _thread_of_core(core):
    handle = int(gdb.parse_and_eval("coreCtlrThdHandles")[core])
    for thread in gdb.selected_inferior().threads():
        if int.from_bytes(thread.handle(), "little") == handle:
            return thread
    return None


def _name_of_code(addr):
    block = gdb.block_for_pc(addr) if addr else None
    while block is not None and block.function is None:  # a lexical block within a function
        block = block.superblock
    if block is not None:
        return block.function.print_name
    return "0x%x" % addr


def _request_text(req):
    if int(req) == 0:
        return "no request"
    r = req.dereference()
    kind = int(r["reqType"])
    text = "%s to language 0x%x" % (REQUEST.get(kind, "request of kind %d" % kind),
                                    int(r["langMagicNumber"]) & 0xFFFFFFFF)
    handler = int(r["createHdlr"]) if kind in (1, 3) else int(r["handler"])
    return text + (" (%s)" % _name_of_code(handler) if handler else "")


def _listed_slaves():
    """(slave, process index, where) for every slave of a process in the table."""
    env = _top_env()
    processes = {int(env["processes"][i]): i for i in range(int(env["numProcesses"]))}
    processes.pop(0, None)
    recycled = _recycled(env)
    for s in _all_slaves():
        proc = processes.get(int(s["processSlaveIsIn"]))
        if proc is None:
            continue
        core = _core_running(env, s)
        if core is not None:
            thread = _thread_of_core(core)
            where = "running on core %d" % core + (" (thread %d)" % thread.num if thread else "")
        elif int(s["typeOfVP"]) not in LISTED_OUT_OF_SLOT or int(s) in recycled:
            continue
        elif _ext(s)["readyMark"]:
            where = "ready in language 0x%x" % (int(_ext(s)["readyLang"]) & 0xFFFFFFFF)
        else:
            where = "suspended, last request: " + _request_text(s["request"])
        yield s, proc, core, where


class Kiv(gdb.Command):
    """Commands for programs on the Kiv runtime: kiv slaves, kiv bt N."""

    def __init__(self):
        super().__init__("kiv", gdb.COMMAND_DATA, prefix=True)


class KivSlaves(gdb.Command):
    """List every slave of every process: number, process, kind, where it is."""

    def __init__(self):
        super().__init__("kiv slaves", gdb.COMMAND_DATA)

    def invoke(self, arg, from_tty):
        rows = list(_listed_slaves())
        if not rows:
            print("no slaves")
        for s, proc, _, where in rows:
            print("slave %d  process %d  %-7s  %s" % (int(s["slaveNum"]), proc,
                                                      KIND.get(int(s["typeOfVP"]), "?"), where))


def _print_frame(level, at, addr):
    sal = gdb.find_pc_line(at)
    place = " at %s:%d" % (sal.symtab.filename, sal.line) if sal.symtab else ""
    name = _name_of_code(at)
    print("#%-2d 0x%016x in %s%s" % (level, addr, name, place))
    return name


def _walk_frame_pointers(sp, fp, pc):
    """For targets whose registers cannot be written (a core file): frame 0
    at the resume address, frame 1 at the return address on top of the saved
    stack, then the frame pointers' chain up to the birth trampoline."""
    word = gdb.lookup_type("unsigned long").pointer()
    read = lambda addr: int(gdb.Value(addr).cast(word).dereference())
    try:
        _print_frame(0, pc, pc)
        ret = read(sp)
        for level in range(1, 256):
            # A return address is just past its call.
            if not ret or _print_frame(level, ret - 1, ret) == "startUpBirthFn":
                break
            ret, fp = read(fp + 8), read(fp)
    except gdb.MemoryError as e:
        print("(the frame pointers' chain ends: %s)" % e)


# What a switch into the slave loads: every other register is dead across a
# switch, so values that gdb shows from them are the selected thread's.
SWITCHED = ("rsp", "rbp", "rip")


def _backtrace_from(sp, fp, pc, args):
    if gdb.selected_thread() is None:
        raise gdb.GdbError("kiv: no program")
    level = gdb.selected_frame().level()
    gdb.newest_frame().select()
    saved = [int(gdb.parse_and_eval("$" + r)) for r in SWITCHED]
    try:
        gdb.execute("set var $rsp = %d" % sp)
    except gdb.error:
        _walk_frame_pointers(sp, fp, pc)
        return
    try:
        for r, v in zip(SWITCHED[1:], (fp, pc)):
            gdb.execute("set var $%s = %d" % (r, v))
        gdb.execute("backtrace " + args)
    finally:
        for r, v in zip(SWITCHED, saved):
            gdb.execute("set var $%s = %d" % (r, v))
        gdb.invalidate_cached_frames()
        frame = gdb.newest_frame()
        while frame is not None and frame.level() < level:
            frame = frame.older()
        (frame or gdb.newest_frame()).select()


class KivBacktrace(gdb.Command):
    """Backtrace of slave N: kiv bt N [backtrace arguments]."""

    def __init__(self):
        super().__init__("kiv bt", gdb.COMMAND_STACK)

    def invoke(self, arg, from_tty):
        words = arg.split(None, 1)
        if not words or not words[0].isdigit():
            raise gdb.GdbError("usage: kiv bt SLAVE-NUMBER [backtrace arguments]")
        number, rest = int(words[0]), words[1] if len(words) > 1 else ""
        for s, _, core, where in _listed_slaves():
            if int(s["slaveNum"]) == number:
                break
        else:
            raise gdb.GdbError("kiv: no slave %d (see kiv slaves)" % number)
        if core is not None:
            thread = _thread_of_core(core)
            if thread is None:
                raise gdb.GdbError("kiv: slave %d runs on core %d, whose thread is not known" % (number, core))
            print("slave %d is running on core %d, thread %d:" % (number, core, thread.num))
            gdb.execute("thread apply %d backtrace %s" % (thread.num, rest))
            return
        sp, fp, pc = (int(s[f]) for f in ("stackPtr", "framePtr", "resumeInstrPtr"))
        if pc == int(gdb.parse_and_eval("(long)&startUpBirthFn")):
            # The birth frame's word 0 is the birth function (Kiv__primitives_asm.S).
            fn = int(gdb.Value(sp).cast(gdb.lookup_type("unsigned long").pointer()).dereference())
            print("slave %d has not started yet: it will run %s" % (number, _name_of_code(fn)))
            return
        print("slave %d, %s:" % (number, where))
        _backtrace_from(sp, fp, pc, rest)


Kiv()
KivSlaves()
KivBacktrace()
