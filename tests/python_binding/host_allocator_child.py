"""The host test_host_allocator.py starts: it sets glibc's malloc thresholds itself when asked, measures
how its own 8 MiB blocks are served, makes a Session, loads a Delta table into the test server with it,
drops it and measures again. Prints one JSON line.

    python3 host_allocator_child.py MODE PORT TABLE    MODE: own_thresholds | glibc_defaults
"""
import ctypes
import gc
import json
import resource
import sys

libc = ctypes.CDLL("libc.so.6")
M_TRIM_THRESHOLD, M_MMAP_THRESHOLD = -1, -3
BLOCK = 8 << 20
HOST_MMAP_THRESHOLD = 64 << 20
HOST_TRIM_THRESHOLD = 128 << 20


class Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


libc.mallinfo2.restype = Mallinfo2
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]
libc.free.argtypes = [ctypes.c_void_p]
libc.mallopt.argtypes = [ctypes.c_int, ctypes.c_int]


def mapped_while_held():
    """How many more blocks glibc has mapped on their own while one 8 MiB block is held."""
    before = libc.mallinfo2().hblks
    block = libc.malloc(BLOCK)
    during = libc.mallinfo2().hblks
    libc.free(block)
    return during - before


def loop_faults(rounds=100):
    """Minor page faults of this thread over `rounds` 8 MiB blocks allocated, written and freed."""
    start = resource.getrusage(resource.RUSAGE_THREAD).ru_minflt
    for _ in range(rounds):
        block = libc.malloc(BLOCK)
        ctypes.memset(block, 1, BLOCK)
        libc.free(block)
    return resource.getrusage(resource.RUSAGE_THREAD).ru_minflt - start


def load(port, table):
    import quorvel

    session = quorvel.Session(
        default_mssql_connection_string=f"server=tcp:127.0.0.1,{port};user id=sa;password=Passw0rd!;database=master",
        output_batch_size=65536, validation_options={"target_validation_mode": "disabled"})
    session.delta_lake(table, name="source").write_to_mssql(schema="dbo", table="covid", load_mode="create_and_load")
    del session
    gc.collect()


def main(mode, port, table):
    set_by_host = []
    if mode == "own_thresholds":
        set_by_host = [libc.mallopt(M_MMAP_THRESHOLD, HOST_MMAP_THRESHOLD),
                       libc.mallopt(M_TRIM_THRESHOLD, HOST_TRIM_THRESHOLD)]
    loop_faults(2)  # the heap grows to hold the block once
    before = {"mapped": mapped_while_held(), "faults": loop_faults()}
    load(port, table)
    after = {"mapped": mapped_while_held(), "faults": loop_faults()}
    print(json.dumps({"set_by_host": set_by_host, "before": before, "after": after}), flush=True)


if __name__ == "__main__":
    main(*sys.argv[1:4])
