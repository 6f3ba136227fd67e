#!/usr/bin/env python3
"""latency-proxy.py LISTEN_PORT TARGET_PORT DELAY_MS [MBIT [shared]]

A TCP proxy on 127.0.0.1 that passes each connection on to 127.0.0.1:TARGET_PORT and delays
each direction by DELAY_MS, so that a round trip through it takes 2 * DELAY_MS more. With MBIT
each direction is also capped at MBIT megabit per second: per connection, or with "shared" one
link for all the connections through it, as several attachments over one office line. Order is
kept within each connection; what the far side has not yet taken waits here up to a bound, then
the reading stops, so that a fast sender feels the link as TCP would.
Stops on SIGTERM or SIGINT."""
import asyncio
import signal
import sys
import time

BACKLOG_BYTES = 8 << 20  # per direction of a connection, before reading pauses


class Link:
    """One direction's rate cap: when the line is free again."""

    def __init__(self, rate):
        self.rate = rate  # bytes per second, or None for no cap
        self.free_at = 0.0

    def due(self, size, now):
        if self.rate is None:
            return now
        self.free_at = max(self.free_at, now) + size / self.rate
        return self.free_at


def usage():
    sys.exit(__doc__.strip().splitlines()[0])


def parse(argv):
    if len(argv) not in (4, 5, 6):
        usage()
    try:
        listen, target, delay = int(argv[1]), int(argv[2]), float(argv[3]) / 1000
        rate = float(argv[4]) * 125000 if len(argv) > 4 else None
    except ValueError:
        usage()
    if len(argv) == 6 and argv[5] != "shared":
        usage()
    if delay < 0 or (rate is not None and rate <= 0):
        usage()
    return listen, target, delay, rate, len(argv) == 6


LISTEN, TARGET, DELAY, RATE, SHARED = parse(sys.argv)
# With "shared" every connection's direction waits on the same line.
shared_links = {"up": Link(RATE), "down": Link(RATE)}


async def pipe(reader, writer, link):
    queue = asyncio.Queue()
    backlog = 0
    room = asyncio.Event()
    room.set()

    async def receive():
        nonlocal backlog
        while True:
            await room.wait()
            try:
                data = await reader.read(65536)
            except OSError:
                data = b""
            now = time.monotonic()
            await queue.put((link.due(len(data), now) + DELAY, data))
            backlog += len(data)
            if backlog > BACKLOG_BYTES:
                room.clear()
            if not data:
                return

    async def send():
        nonlocal backlog
        while True:
            due, data = await queue.get()
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                try:
                    writer.write_eof()
                except OSError:
                    pass
                return
            writer.write(data)
            await writer.drain()
            backlog -= len(data)
            if backlog <= BACKLOG_BYTES:
                room.set()

    # A far side that went away ends the reading too, which would otherwise wait for room.
    reading = asyncio.ensure_future(receive())
    try:
        await send()
    except OSError:
        pass
    finally:
        reading.cancel()
        await asyncio.gather(reading, return_exceptions=True)


async def handle(client_reader, client_writer):
    try:
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", TARGET)
    except OSError:
        client_writer.close()
        return
    if SHARED:
        up, down = shared_links["up"], shared_links["down"]
    else:
        up, down = Link(RATE), Link(RATE)
    await asyncio.gather(pipe(client_reader, server_writer, up),
                         pipe(server_reader, client_writer, down),
                         return_exceptions=True)
    for writer in (server_writer, client_writer):
        writer.close()


async def main():
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for s in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(s, stop.set)
    server = await asyncio.start_server(handle, "127.0.0.1", LISTEN)
    async with server:
        await stop.wait()


asyncio.run(main())
